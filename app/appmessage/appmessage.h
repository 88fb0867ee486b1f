#pragma once

// The application messages of the P2P and RPC protocols, their command
// codes, and the conversions between their P2P forms and the consensus's
// domain values.

#include "app/appmessage/commands.h"
#include "app/appmessage/domain_converters.h"
#include "app/appmessage/message.h"
#include "app/appmessage/olvexoxanet.h"
#include "app/appmessage/p2p_messages.h"
#include "app/appmessage/p2p_records.h"
#include "app/appmessage/rpc_messages.h"
#include "app/appmessage/rpc_records.h"
