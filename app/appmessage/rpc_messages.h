/*
 * Declares the payload types that the RPC service exchanges, with New functions that build a
 * message, fill it and hand it back in a shared_ptr. Two list macros stamp out the types that
 * differ in nothing but their name; the other classes are written by hand. Code that holds a
 * baseMessage tells the types apart by Command() and then reads plain public fields. Requests and
 * notifications carry no Error, while responses do, and a reader has to test it before using the
 * result fields. The classes themselves check nothing, so validation falls to the code that fills
 * or reads a message.
 */
#pragma once

// The 87 RPC application messages (command codes 43 to 130, but 49): one per
// request, response and notification of the RPC service. They hold data only;
// every hash, ID, script and amount is in the text form of the RPC records.
// A request with code c is answered by the response with code c + 1.
//
// Constructors set the fields their arguments name and leave every other
// field zero: Error absent, RejectReason RejectReasonNone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/appmessage/message.h"
#include "app/appmessage/p2p_messages.h"
#include "app/appmessage/rpc_records.h"
#include "domain/consensus/model/externalapi/sync.h"

namespace app::appmessage {

// Requests and notifications without fields.
#define QEL_FIELDLESS_RPC_MESSAGES(X)                          \
  X(GetCurrentNetworkRequestMessage)                           \
  X(NotifyBlockAddedRequestMessage)                            \
  X(GetPeerAddressesRequestMessage)                            \
  X(GetSelectedTipHashRequestMessage)                          \
  X(GetConnectedPeerInfoRequestMessage)                        \
  X(GetBlockCountRequestMessage)                               \
  X(GetBlockDAGInfoRequestMessage)                             \
  X(NotifyFinalityConflictsRequestMessage)                     \
  X(ShutDownRequestMessage)                                    \
  X(GetVirtualSelectedParentBlueScoreRequestMessage)           \
  X(NotifyVirtualSelectedParentBlueScoreChangedRequestMessage) \
  X(GetInfoRequestMessage)                                     \
  X(NotifyPruningPointUTXOSetOverrideRequestMessage)           \
  X(StopNotifyingPruningPointUTXOSetOverrideRequestMessage)    \
  X(NotifyVirtualDaaScoreChangedRequestMessage)                \
  X(NotifyNewBlockTemplateRequestMessage)                      \
  X(GetCoinSupplyRequestMessage)                               \
  X(PruningPointUTXOSetOverrideNotificationMessage)            \
  X(NewBlockTemplateNotificationMessage)
// Expands the macro once per name, so a new fieldless message needs one more entry in the list.
// The list stays defined after this line, which lets other code run a macro of its own over the
// same names, as the tests do with the error-only list.
QEL_FIELDLESS_RPC_MESSAGES(QEL_DECLARE_FIELDLESS_MESSAGE)

// Responses whose only field is the error.
#define QEL_ERROR_ONLY_RPC_MESSAGES(X)                          \
  X(NotifyBlockAddedResponseMessage)                            \
  X(AddPeerResponseMessage)                                     \
  X(NotifyVirtualSelectedParentChainChangedResponseMessage)     \
  X(ResolveFinalityConflictResponseMessage)                     \
  X(NotifyFinalityConflictsResponseMessage)                     \
  X(ShutDownResponseMessage)                                    \
  X(NotifyUTXOsChangedResponseMessage)                          \
  X(StopNotifyingUTXOsChangedResponseMessage)                   \
  X(NotifyVirtualSelectedParentBlueScoreChangedResponseMessage) \
  X(BanResponseMessage)                                         \
  X(UnbanResponseMessage)                                       \
  X(NotifyPruningPointUTXOSetOverrideResponseMessage)           \
  X(StopNotifyingPruningPointUTXOSetOverrideResponseMessage)    \
  X(NotifyVirtualDaaScoreChangedResponseMessage)                \
  X(NotifyNewBlockTemplateResponseMessage)
#define QEL_DECLARE_ERROR_ONLY_MESSAGE(type) \
  class type final : public baseMessage {    \
   public:                                   \
    QEL_MESSAGE_COMMAND();                   \
    std::optional<RPCError> Error;           \
  };                                         \
  std::shared_ptr<type> New##type();
QEL_ERROR_ONLY_RPC_MESSAGES(QEL_DECLARE_ERROR_ONLY_MESSAGE)

// Requests with fields.

class SubmitBlockRequestMessage final : public baseMessage {
 public:
  // Ties the class to its command code, which callers read back through Command(): a
  // GetInfoResponseMessage yields CmdGetInfoResponseMessage. The code is what identifies a message
  // once it is held through its base class.
  QEL_MESSAGE_COMMAND();
  // Held by value and not optional: a message built without a block carries a default RPCBlock,
  // not a missing one, unlike the Block of GetBlockTemplateResponseMessage.
  RPCBlock Block;
  // Flags and numbers in these classes have an initialiser in the class. Without it, a message
  // built without its New function could hold an indeterminate value; keep this up when adding a
  // field.
  bool AllowNonDAABlocks = false;
};
// The block is taken by value, so a caller that is done with it can std::move it in and save a
// deep copy. The same holds for the string and vector parameters of the other New functions.
std::shared_ptr<SubmitBlockRequestMessage> NewSubmitBlockRequestMessage(RPCBlock block,
                                                                        bool allowNonDAABlocks);

class GetBlockTemplateRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string PayAddress;
  std::string ExtraData;
};
// Both arguments are strings, so a swapped call still compiles: the pay address comes first, the
// extra data second.
std::shared_ptr<GetBlockTemplateRequestMessage> NewGetBlockTemplateRequestMessage(
    std::string payAddress, std::string extraData);

// Carries the same two pool flags as GetMempoolEntriesRequestMessage, plus the ID that narrows the
// request to one transaction.
class GetMempoolEntryRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string TxID;
  bool IncludeOrphanPool = false;
  bool FilterTransactionPool = false;
};
// The two flags are adjacent bools, and swapping them compiles without a warning. ("tx", true,
// false) gives TxID "tx", IncludeOrphanPool true and FilterTransactionPool false.
std::shared_ptr<GetMempoolEntryRequestMessage> NewGetMempoolEntryRequestMessage(
    std::string txID, bool includeOrphanPool, bool filterTransactionPool);

class AddPeerRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string Address;
  bool IsPermanent = false;
};
std::shared_ptr<AddPeerRequestMessage> NewAddPeerRequestMessage(std::string address,
                                                                bool isPermanent);

class SubmitTransactionRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  RPCTransaction Transaction;
  bool AllowOrphan = false;
};
// The New functions here give no parameter a default value, although the fields themselves default
// to false. A caller therefore has to state its choice about orphans.
std::shared_ptr<SubmitTransactionRequestMessage> NewSubmitTransactionRequestMessage(
    RPCTransaction transaction, bool allowOrphan);

// The flag concerns the AcceptedTransactionIDs list of
// VirtualSelectedParentChainChangedNotificationMessage. Nothing in the types links the two, so
// code that reads the notification has to cope with an empty list.
class NotifyVirtualSelectedParentChainChangedRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  bool IncludeAcceptedTransactionIDs = false;
};
std::shared_ptr<NotifyVirtualSelectedParentChainChangedRequestMessage>
NewNotifyVirtualSelectedParentChainChangedRequestMessage(bool includeAcceptedTransactionIDs);

class GetBlockRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Plain text that this type does not parse: an empty or malformed hash can reach the handler,
  // which has to convert it and report a failure through Error in GetBlockResponseMessage.
  std::string Hash;
  bool IncludeTransactions = false;
};
std::shared_ptr<GetBlockRequestMessage> NewGetBlockRequestMessage(std::string hash,
                                                                  bool includeTransactions);

class GetSubnetworkRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string SubnetworkID;
};
std::shared_ptr<GetSubnetworkRequestMessage> NewGetSubnetworkRequestMessage(
    std::string subnetworkID);

class GetVirtualSelectedParentChainFromBlockRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string StartHash;
  bool IncludeAcceptedTransactionIDs = false;
};
// The return type stands on a line of its own because of its length; the start hash comes first,
// then the flag for the accepted transaction IDs.
std::shared_ptr<GetVirtualSelectedParentChainFromBlockRequestMessage>
NewGetVirtualSelectedParentChainFromBlockRequestMessage(std::string startHash,
                                                        bool includeAcceptedTransactionIDs);

class GetBlocksRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string LowHash;
  bool IncludeBlocks = false;
  bool IncludeTransactions = false;
};
// Here too two bools sit side by side: ("h", true, false) asks for blocks without transactions.
// The pair false, true can be built as well, so the handler has to settle what transactions
// without blocks mean.
std::shared_ptr<GetBlocksRequestMessage> NewGetBlocksRequestMessage(std::string lowHash,
                                                                    bool includeBlocks,
                                                                    bool includeTransactions);

class ResolveFinalityConflictRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string FinalityBlockHash;
};
std::shared_ptr<ResolveFinalityConflictRequestMessage> NewResolveFinalityConflictRequestMessage(
    std::string finalityBlockHash);

class GetMempoolEntriesRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  bool IncludeOrphanPool = false;
  bool FilterTransactionPool = false;
};
// Same flag order as in NewGetMempoolEntryRequestMessage, orphan pool before transaction pool
// filter. Keep the order equal in both, since the compiler cannot catch a mix-up.
std::shared_ptr<GetMempoolEntriesRequestMessage> NewGetMempoolEntriesRequestMessage(
    bool includeOrphanPool, bool filterTransactionPool);

class GetHeadersRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string StartHash;
  // Zero unless set, and the type gives zero no meaning of its own. The field is unsigned, so a
  // negative argument turns into a huge limit: -1 becomes 18446744073709551615.
  std::uint64_t Limit = 0;
  bool IsAscending = false;
};
std::shared_ptr<GetHeadersRequestMessage> NewGetHeadersRequestMessage(std::string startHash,
                                                                      std::uint64_t limit,
                                                                      bool isAscending);

class NotifyUTXOsChangedRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // May be empty or hold duplicates; the type neither rejects nor merges them, so the handler sees
  // the list as the client sent it.
  std::vector<std::string> Addresses;
};
std::shared_ptr<NotifyUTXOsChangedRequestMessage> NewNotifyUTXOsChangedRequestMessage(
    std::vector<std::string> addresses);

// Has the same shape as NotifyUTXOsChangedRequestMessage but no New function of its own: build it
// directly and fill Addresses afterwards.
class StopNotifyingUTXOsChangedRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<std::string> Addresses;
};

class GetUTXOsByAddressesRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<std::string> Addresses;
};
std::shared_ptr<GetUTXOsByAddressesRequestMessage> NewGetUTXOsByAddressesRequestMessage(
    std::vector<std::string> addresses);

class GetBalanceByAddressRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string Address;
};
// The name lacks the Message ending that the class has. A macro that pastes New and the class name
// together, as the error-only list does, would not find this function.
std::shared_ptr<GetBalanceByAddressRequestMessage> NewGetBalanceByAddressRequest(
    std::string address);

class BanRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Kept as text and not parsed here, so the value may be something other than an IP address until
  // the handler has checked it.
  std::string IP;
};
std::shared_ptr<BanRequestMessage> NewBanRequestMessage(std::string ip);

class UnbanRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Code that matches this against an earlier ban should compare parsed addresses, not text: "::1"
  // and "0:0:0:0:0:0:0:1" are one IPv6 address but two different strings.
  std::string IP;
};
std::shared_ptr<UnbanRequestMessage> NewUnbanRequestMessage(std::string ip);

class EstimateNetworkHashesPerSecondRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string StartHash;
  // 32 bits wide, unlike the 64-bit Limit of GetHeadersRequestMessage. A larger count is cut down
  // on the way in: 4294967296 becomes 0.
  std::uint32_t WindowSize = 0;
};
std::shared_ptr<EstimateNetworkHashesPerSecondRequestMessage>
NewEstimateNetworkHashesPerSecondRequestMessage(std::string startHash, std::uint32_t windowSize);

class GetBalancesByAddressesRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<std::string> Addresses;
};
// Named without the Message ending, like its single-address counterpart. Addresses takes the whole
// list, so one request covers several addresses.
std::shared_ptr<GetBalancesByAddressesRequestMessage> NewGetBalancesByAddressesRequest(
    std::vector<std::string> addresses);

// Joins the address list of the balance requests with the two pool flags of
// GetMempoolEntriesRequestMessage.
class GetMempoolEntriesByAddressesRequestMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<std::string> Addresses;
  bool IncludeOrphanPool = false;
  bool FilterTransactionPool = false;
};
std::shared_ptr<GetMempoolEntriesByAddressesRequestMessage>
NewGetMempoolEntriesByAddressesRequestMessage(std::vector<std::string> addresses,
                                              bool includeOrphanPool, bool filterTransactionPool);

// Responses with a result. A refusing handler sets Error and leaves the
// result zero.

class GetCurrentNetworkResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Stays empty when the handler refuses, so an empty name means that there is no result, not that
  // the network has no name.
  std::string CurrentNetwork;
  // Absent on success.
  std::optional<RPCError> Error;
};
std::shared_ptr<GetCurrentNetworkResponseMessage> NewGetCurrentNetworkResponseMessage(
    std::string currentNetwork);

class SubmitBlockResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // The type is written with its namespace because the field has the same name. Inside the class
  // the bare name means the field, and using it for both would not compile. The default
  // constructor supplies RejectReasonNone, so no initialiser is needed.
  appmessage::RejectReason RejectReason;
  // Absent on success.
  std::optional<RPCError> Error;
};
// Takes no arguments and starts out as a success. A handler that rejects the block has to set
// RejectReason and Error itself; setting one does not set the other.
std::shared_ptr<SubmitBlockResponseMessage> NewSubmitBlockResponseMessage();

class GetBlockTemplateResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Optional so that a refusal can travel without a block. Test it before reading, since
  // dereferencing an empty optional is undefined behaviour.
  std::optional<RPCBlock> Block;
  // Independent of Error: a response can carry a block and still say false here, so a reader has
  // to look at both.
  bool IsSynced = false;
  // Absent on success.
  std::optional<RPCError> Error;
};
std::shared_ptr<GetBlockTemplateResponseMessage> NewGetBlockTemplateResponseMessage(
    std::optional<RPCBlock> block, bool isSynced);

class GetPeerAddressesResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<GetPeerAddressesKnownAddressMessage> Addresses;
  std::vector<GetPeerAddressesKnownAddressMessage> BannedAddresses;
  // Absent on success.
  std::optional<RPCError> Error;
};
// Both lists have the same element type, so swapped arguments compile and would present banned
// addresses as ordinary ones. The banned list goes second.
std::shared_ptr<GetPeerAddressesResponseMessage> NewGetPeerAddressesResponseMessage(
    std::vector<GetPeerAddressesKnownAddressMessage> addresses,
    std::vector<GetPeerAddressesKnownAddressMessage> bannedAddresses);

class GetSelectedTipHashResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string SelectedTipHash;
  // Absent on success.
  std::optional<RPCError> Error;
};
std::shared_ptr<GetSelectedTipHashResponseMessage> NewGetSelectedTipHashResponseMessage(
    std::string selectedTipHash);

class GetMempoolEntryResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Empty when the message is built without its New function, as a refusal may be. The New
  // function packs its three arguments into one MempoolEntry and stores that here.
  std::optional<MempoolEntry> Entry;
  // Absent on success.
  std::optional<RPCError> Error;
};
// Entry is always present.
std::shared_ptr<GetMempoolEntryResponseMessage> NewGetMempoolEntryResponseMessage(
    std::uint64_t fee, RPCTransaction transaction, bool isOrphan);

class GetConnectedPeerInfoResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Empty both when no peer is connected and when the handler refused; Error tells the two cases
  // apart. The same goes for the other list results below.
  std::vector<GetConnectedPeerInfoMessage> Infos;
  // Absent on success.
  std::optional<RPCError> Error;
};
std::shared_ptr<GetConnectedPeerInfoResponseMessage> NewGetConnectedPeerInfoResponseMessage(
    std::vector<GetConnectedPeerInfoMessage> infos);

class SubmitTransactionResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string TransactionID;
  // Absent on success.
  std::optional<RPCError> Error;
};
std::shared_ptr<SubmitTransactionResponseMessage> NewSubmitTransactionResponseMessage(
    std::string transactionID);

class GetBlockResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::optional<RPCBlock> Block;
  // Absent on success.
  std::optional<RPCError> Error;
};
// Starts with neither a block nor an error, so the handler has to set one of the two before
// sending. Otherwise the client gets a success with nothing in it.
std::shared_ptr<GetBlockResponseMessage> NewGetBlockResponseMessage();

class GetSubnetworkResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Zero is the default and also a possible number, so a reader cannot take it as a sign of
  // failure and has to look at Error. The class has no New function; the field is set directly.
  std::uint64_t GasLimit = 0;
  // Absent on success.
  std::optional<RPCError> Error;
};

// Carries the same three lists, in the same order, as
// VirtualSelectedParentChainChangedNotificationMessage, so one conversion can serve both. A change
// to one shape usually calls for the same change in the other.
class GetVirtualSelectedParentChainFromBlockResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<std::string> RemovedChainBlockHashes;
  std::vector<std::string> AddedChainBlockHashes;
  // Qualified for the same reason as RejectReason above: field and element type share one name.
  std::vector<appmessage::AcceptedTransactionIDs> AcceptedTransactionIDs;
  // Absent on success.
  std::optional<RPCError> Error;
};
// Removed hashes come before added ones. Both are lists of strings, so swapping them compiles and
// would reverse the chain change for the client.
std::shared_ptr<GetVirtualSelectedParentChainFromBlockResponseMessage>
NewGetVirtualSelectedParentChainFromBlockResponseMessage(
    std::vector<std::string> removedChainBlockHashes,
    std::vector<std::string> addedChainBlockHashes,
    std::vector<appmessage::AcceptedTransactionIDs> acceptedTransactionIDs);

class GetBlocksResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<std::string> BlockHashes;
  // Separate from BlockHashes, and nothing in the type keeps the two the same length. Check the
  // size before using an index from one list in the other.
  std::vector<RPCBlock> Blocks;
  // Absent on success.
  std::optional<RPCError> Error;
};
std::shared_ptr<GetBlocksResponseMessage> NewGetBlocksResponseMessage();

class GetBlockCountResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::uint64_t BlockCount = 0;
  std::uint64_t HeaderCount = 0;
  // Absent on success.
  std::optional<RPCError> Error;
};
// Reads the two counts out of syncInfo and keeps no reference to it, so the argument may go away
// after the call. With HeaderCount 10 and BlockCount 7 the response holds BlockCount 7 and
// HeaderCount 10; the two can differ, so do not derive one from the other.
std::shared_ptr<GetBlockCountResponseMessage> NewGetBlockCountResponseMessage(
    const domain::consensus::model::externalapi::SyncInfo& syncInfo);

class GetBlockDAGInfoResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string NetworkName;
  std::uint64_t BlockCount = 0;
  std::uint64_t HeaderCount = 0;
  std::vector<std::string> TipHashes;
  std::vector<std::string> VirtualParentHashes;
  double Difficulty = 0;
  // Signed, unlike the counts and scores around it, so mixing it with them in arithmetic or
  // comparisons needs a cast.
  std::int64_t PastMedianTime = 0;
  std::string PruningPointHash;
  std::uint64_t VirtualDAAScore = 0;
  // Absent on success.
  std::optional<RPCError> Error;
};
// Returns an all-zero message that the handler fills field by field. A field left out goes
// unnoticed by the compiler and reaches the client as zero or empty, so a new field also needs its
// line in the handler.
std::shared_ptr<GetBlockDAGInfoResponseMessage> NewGetBlockDAGInfoResponseMessage();

class GetMempoolEntriesResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<MempoolEntry> Entries;
  // Absent on success.
  std::optional<RPCError> Error;
};
std::shared_ptr<GetMempoolEntriesResponseMessage> NewGetMempoolEntriesResponseMessage(
    std::vector<MempoolEntry> entries);

class GetHeadersResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Each header is one string, not a record with fields, so the encoding has to be agreed between
  // the code that fills the list and the code that reads it.
  std::vector<std::string> Headers;
  // Absent on success.
  std::optional<RPCError> Error;
};

class GetUTXOsByAddressesResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Shares its element type with Added and Removed of UTXOsChangedNotificationMessage, so a client
  // can read the first state and later changes with the same code.
  std::vector<UTXOsByAddressesEntry> Entries;
  // Absent on success.
  std::optional<RPCError> Error;
};
std::shared_ptr<GetUTXOsByAddressesResponseMessage> NewGetUTXOsByAddressesResponseMessage(
    std::vector<UTXOsByAddressesEntry> entries);

class GetBalanceByAddressResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Zero both for an address without funds and for a refused request; Error has to be read first
  // to tell them apart.
  std::uint64_t Balance = 0;
  // Absent on success.
  std::optional<RPCError> Error;
};
std::shared_ptr<GetBalanceByAddressResponseMessage> NewGetBalanceByAddressResponse(
    std::uint64_t balance);

class GetVirtualSelectedParentBlueScoreResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::uint64_t BlueScore = 0;
  // Absent on success.
  std::optional<RPCError> Error;
};
std::shared_ptr<GetVirtualSelectedParentBlueScoreResponseMessage>
NewGetVirtualSelectedParentBlueScoreResponseMessage(std::uint64_t blueScore);

class GetInfoResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string P2PID;
  std::uint64_t MempoolSize = 0;
  std::string ServerVersion;
  bool IsUtxoIndexed = false;
  bool IsSynced = false;
  // Absent on success.
  std::optional<RPCError> Error;
};
// Two pairs of arguments can be mixed up unnoticed: p2pID with serverVersion, and isUtxoIndexed
// with isSynced. ("p2p", 3, "0.0.1", true, false) describes a node that has its UTXO index but is
// not synced.
std::shared_ptr<GetInfoResponseMessage> NewGetInfoResponseMessage(std::string p2pID,
                                                                  std::uint64_t mempoolSize,
                                                                  std::string serverVersion,
                                                                  bool isUtxoIndexed,
                                                                  bool isSynced);

class EstimateNetworkHashesPerSecondResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // A whole number, so an estimate computed with fractions loses them here, and a rate below one
  // hash per second truncates to 0.
  std::uint64_t NetworkHashesPerSecond = 0;
  // Absent on success.
  std::optional<RPCError> Error;
};
std::shared_ptr<EstimateNetworkHashesPerSecondResponseMessage>
NewEstimateNetworkHashesPerSecondResponseMessage(std::uint64_t networkHashesPerSecond);

class GetBalancesByAddressesResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // The entries hold the balances one by one, with no total and no promise about their order;
  // match them by address, not by position in the request.
  std::vector<BalancesByAddressesEntry> Entries;
  // Absent on success.
  std::optional<RPCError> Error;
};
std::shared_ptr<GetBalancesByAddressesResponseMessage> NewGetBalancesByAddressesResponse(
    std::vector<BalancesByAddressesEntry> entries);

class GetMempoolEntriesByAddressesResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<MempoolEntryByAddress> Entries;
  // Absent on success.
  std::optional<RPCError> Error;
};
std::shared_ptr<GetMempoolEntriesByAddressesResponseMessage>
NewGetMempoolEntriesByAddressesResponseMessage(std::vector<MempoolEntryByAddress> entries);

class GetCoinSupplyResponseMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::uint64_t MaxTeph = 0;
  std::uint64_t CirculatingTeph = 0;
  // Absent on success.
  std::optional<RPCError> Error;
};
// Maximum first, circulating second: both are plain 64-bit numbers, so the compiler cannot tell
// them apart.
std::shared_ptr<GetCoinSupplyResponseMessage> NewGetCoinSupplyResponseMessage(
    std::uint64_t maxTeph, std::uint64_t circulatingTeph);

// Notifications with fields.

class BlockAddedNotificationMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Not optional, since a notification about an added block has no refusal case that would leave
  // it out.
  RPCBlock Block;
};
std::shared_ptr<BlockAddedNotificationMessage> NewBlockAddedNotificationMessage(RPCBlock block);

class VirtualSelectedParentChainChangedNotificationMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Removed and added hashes are kept apart so that a client can undo the old part of its chain
  // before applying the new one.
  std::vector<std::string> RemovedChainBlockHashes;
  std::vector<std::string> AddedChainBlockHashes;
  std::vector<appmessage::AcceptedTransactionIDs> AcceptedTransactionIDs;
};
std::shared_ptr<VirtualSelectedParentChainChangedNotificationMessage>
NewVirtualSelectedParentChainChangedNotificationMessage(
    std::vector<std::string> removedChainBlockHashes,
    std::vector<std::string> addedChainBlockHashes,
    std::vector<appmessage::AcceptedTransactionIDs> acceptedTransactionIDs);

class FinalityConflictNotificationMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string ViolatingBlockHash;
};

// Holds a field named like the one in ResolveFinalityConflictRequestMessage. It has no New
// function, and neither has FinalityConflictNotificationMessage: the sender sets the hash
// directly.
class FinalityConflictResolvedNotificationMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string FinalityBlockHash;
};

class UTXOsChangedNotificationMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Either list may be empty while the other is not. The message has no New function, so the
  // sender fills both itself.
  std::vector<UTXOsByAddressesEntry> Added;
  std::vector<UTXOsByAddressesEntry> Removed;
};

class VirtualSelectedParentBlueScoreChangedNotificationMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::uint64_t VirtualSelectedParentBlueScore = 0;
};
std::shared_ptr<VirtualSelectedParentBlueScoreChangedNotificationMessage>
NewVirtualSelectedParentBlueScoreChangedNotificationMessage(
    std::uint64_t virtualSelectedParentBlueScore);

class VirtualDaaScoreChangedNotificationMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // Spelled Daa here but DAA in GetBlockDAGInfoResponseMessage; a search for one spelling misses
  // the other.
  std::uint64_t VirtualDaaScore = 0;
};
std::shared_ptr<VirtualDaaScoreChangedNotificationMessage>
NewVirtualDaaScoreChangedNotificationMessage(std::uint64_t virtualDaaScore);

}  // namespace app::appmessage
