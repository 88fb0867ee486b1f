#include <string_view>

#include "infrastructure/config/config.h"

namespace infrastructure::config {

// Comments only: a new file changes no setting until the user uncomments one.
const std::string_view sampleConfig = R"SAMPLE([Application Options]

; ------------------------------------------------------------------------------
; Data settings
; ------------------------------------------------------------------------------

; The directory to store data such as the block DAG and peer addresses. The
; block DAG takes several GB, so this location must have a lot of free space.
; The default is ~/.qel on POSIX OSes, $LOCALAPPDATA/Qel on Windows. Each
; network keeps its data in a folder of its own under this directory.
; appdir=~/.qel

; The directory to write the log files to. The default is the folder "logs"
; in the network's folder under the data directory.
; logdir=~/.qel/qel-mainnet/logs

; ------------------------------------------------------------------------------
; Network settings
; ------------------------------------------------------------------------------

; Use testnet.
; testnet=1

; Connect via a SOCKS5 proxy. NOTE: Specifying a proxy does not disable
; listening for incoming connections; use nolisten for that.
; proxy=127.0.0.1:9050
; proxyuser=
; proxypass=

; Use Universal Plug and Play (UPnP) to automatically open the listen port
; and obtain the external IP address from supported devices.
; upnp=1

; Specify the external IP addresses your node is listening on. One address per
; line. The node does not contact 3rd party sites to obtain external ip
; addresses. This means if you are behind NAT, your node will not be able to
; advertise a reachable address unless you specify it here or enable the
; 'upnp' option (and have a supported device).
; externalip=1.2.3.4
; externalip=2002::1234

; ******************************************************************************
; Summary of 'addpeer' versus 'connect'.
;
; Only one of the following two options, 'addpeer' and 'connect', may be
; specified. Both allow you to specify peers that you want to stay connected
; with, but the behavior is slightly different. By default, the node will query
; DNS to find peers to connect to, so unless you have a specific reason such as
; those described below, you probably won't need to modify anything here.
;
; 'addpeer' does not prevent connections to other peers discovered from
; the peers you are connected to and also lets the remote peers know you are
; available so they can notify other peers they can to connect to you. This
; option might be useful if you are having problems finding a node for some
; reason (perhaps due to a firewall).
;
; 'connect', on the other hand, will ONLY connect to the specified peers and
; no others. It also disables DNS seeding. It does not disable listening: add
; 'nolisten' as well if you do not want to accept connections from any other
; peers. So, the 'connect' option effectively allows you to only connect to
; "trusted" peers.
; ******************************************************************************

; Add persistent peers to connect to as desired. One peer per line.
; You may specify each IP address with or without a port. The default port will
; be added automatically if one is not specified here.
; addpeer=192.168.1.1
; addpeer=10.0.0.2:16111
; addpeer=fe80::1
; addpeer=[fe80::2]:16111

; Add persistent peers that you ONLY want to connect to as desired. One peer
; per line. You may specify each IP address with or without a port. The
; default port will be added automatically if one is not specified here.
; NOTE: Specifying this option has other side effects as described above in
; the 'addpeer' versus 'connect' summary section.
; connect=192.168.1.1
; connect=10.0.0.2:16111
; connect=fe80::1
; connect=[fe80::2]:16111

; Maximum number of inbound peers.
; maxinpeers=117

; Enable banning of misbehaving peers.
; enablebanning=1

; Maximum allowed ban score before disconnecting and banning misbehaving peers.
; banthreshold=100

; How long to ban misbehaving peers. Valid time units are {s, m, h}.
; Minimum 1s.
; banduration=24h
; banduration=11h30m15s

; Add whitelisted IP networks and IPs. Connected peers whose IP matches a
; whitelist will not have their ban score increased.
; whitelist=127.0.0.1
; whitelist=::1
; whitelist=192.168.0.0/24
; whitelist=fd00::/16

; Disable DNS seeding for peers. By default, when the node starts, it will use
; DNS to query for available peers to connect with.
; nodnsseed=1

; Specify the interfaces to listen on. One listen address per line.
; NOTE: The default port is modified by some options such as 'testnet', so it is
; recommended to not specify a port and allow a proper default to be chosen
; unless you have a specific reason to do otherwise.
; All interfaces on default port (this is the default):
;  listen=
; All ipv4 interfaces on default port:
;  listen=0.0.0.0
; All ipv6 interfaces on default port:
;   listen=::
; All interfaces on port 16111:
;   listen=:16111
; All ipv4 interfaces on port 16111:
;   listen=0.0.0.0:16111
; All ipv6 interfaces on port 16111:
;   listen=[::]:16111
; Only ipv4 localhost on port 16111:
;   listen=127.0.0.1:16111
; Only ipv6 localhost on port 16111:
;   listen=[::1]:16111
; Only ipv4 localhost on non-standard port 8336:
;   listen=127.0.0.1:8336
; All interfaces on non-standard port 8336:
;   listen=:8336
; All ipv4 interfaces on non-standard port 8336:
;   listen=0.0.0.0:8336
; All ipv6 interfaces on non-standard port 8336:
;   listen=[::]:8336

; Disable listening for incoming connections.
; nolisten=1

; Disable peer bloom filtering. See BIP0111.
; nopeerbloomfilters=1

; Add comments to the user agent that is advertised to peers.
; Must not include characters '/', ':', '(' and ')'.
; uacomment=

; ------------------------------------------------------------------------------
; RPC server options - The following options control the built-in RPC server
; which is used to control and query information from a running node.
;
; NOTE: The RPC server has no authentication. Anyone who can reach it can shut
; the node down, ban peers and add peers, so by default it listens on the
; loopback interfaces (127.0.0.1 and ::1) only.
; ------------------------------------------------------------------------------

; Specify the interfaces for the RPC server listen on. One listen address per
; line. NOTE: The default port is modified by some options such as 'testnet',
; so it is recommended to not specify a port and allow a proper default to be
; chosen unless you have a specific reason to do otherwise. Listening on
; anything but loopback makes the node's control reachable from the network.
; Only ipv4 localhost on default port:
;   rpclisten=127.0.0.1
; Only ipv6 localhost on default port:
;   rpclisten=::1
; Only ipv4 localhost on non-standard port 8337:
;   rpclisten=127.0.0.1:8337
; All interfaces on default port:
;   rpclisten=
; All ipv4 interfaces on default port:
;   rpclisten=0.0.0.0
; All ipv6 interfaces on default port:
;   rpclisten=::
; All interfaces on port 16110:
;   rpclisten=:16110
; All ipv4 interfaces on port 16110:
;   rpclisten=0.0.0.0:16110
; All ipv6 interfaces on port 16110:
;   rpclisten=[::]:16110

; Specify the maximum number of concurrent RPC clients for standard connections.
; rpcmaxclients=128

; Use the following setting to disable the RPC server.
; norpc=1

; ------------------------------------------------------------------------------
; Mempool Settings - The following options
; ------------------------------------------------------------------------------

; Set the minimum transaction fee to be considered a non-zero fee,
; minrelaytxfee=0.00001

; Limit orphan transaction pool to 100 transactions.
; maxorphantx=100

; Do not accept transactions from remote peers.
; blocksonly=1

; Relay non-standard transactions regardless of default network settings.
; relaynonstd=1

; Reject non-standard transactions regardless of default network settings.
; rejectnonstd=1

; ------------------------------------------------------------------------------
; Signature Verification Cache
; ------------------------------------------------------------------------------

; Limit the signature cache to a max of 50000 entries.
; sigcachemaxsize=50000

; ------------------------------------------------------------------------------
; Debug
; ------------------------------------------------------------------------------

; Debug logging level.
; Valid levels are {trace, debug, info, warn, error, critical}
; You may also specify <subsystem>=<level>,<subsystem2>=<level>,... to set
; log level for individual subsystems. Use veltad --loglevel=show to list
; available subsystems.
; loglevel=info

; The port used to listen for HTTP profile requests. The profile server will
; be disabled if this option is not specified. The profile information can be
; accessed at http://localhost:<profileport>/debug/pprof once running.
; profile=6061
)SAMPLE";

}  // namespace infrastructure::config
