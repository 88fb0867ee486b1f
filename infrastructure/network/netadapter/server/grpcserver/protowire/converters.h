/*
 * Declares the conversions between the wire messages and the application's messages, one holder
 * for each P2P member of the envelope plus the field converters those holders share. One macro
 * list drives both the forward declarations and the holders, so the two stay in step when a member
 * is added. Receive converters return a Result because peer data may lack required parts, while
 * the shared send converters write into the caller's message and have no error to return. The mass
 * functions work on plain numbers, apart from either message form.
 */
#pragma once

// Internal to protowire: the member converters of the envelope and the field
// converters they share. Wire types are only forward-declared here; the
// generated headers stay in this package's .cpp files.
//
// Receive converters take the wire message by pointer: a null one fails with
// the member holder's name and " is nil" (wrapping ErrorNil()); an absent
// nested message found through has_...() fails with its own type's name.
// Send converters fail only on the count limits and the user agent.

#include <memory>
#include <optional>

#include "app/appmessage/p2p_messages.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "util/errors/errors.h"

// Each P2P member: holder suffix, generated accessor, wire type, application
// type, command. In envelope field order; the order is not on the wire, but
// keeps this list checkable against the schema.
#define QEL_P2P_MEMBERS(X)                                                                        \
  X(Addresses, addresses, AddressesMessage, MsgAddresses, CmdAddresses)                           \
  X(Block, block, BlockMessage, MsgBlock, CmdBlock)                                               \
  X(Transaction, transaction, TransactionMessage, MsgTx, CmdTx)                                   \
  X(BlockLocator, blocklocator, BlockLocatorMessage, MsgBlockLocator, CmdBlockLocator)            \
  X(RequestAddresses, requestaddresses, RequestAddressesMessage, MsgRequestAddresses,             \
    CmdRequestAddresses)                                                                          \
  X(RequestRelayBlocks, requestrelayblocks, RequestRelayBlocksMessage, MsgRequestRelayBlocks,     \
    CmdRequestRelayBlocks)                                                                        \
  X(RequestTransactions, requesttransactions, RequestTransactionsMessage, MsgRequestTransactions, \
    CmdRequestTransactions)                                                                       \
  X(IbdBlock, ibdblock, BlockMessage, MsgIBDBlock, CmdIBDBlock)                                   \
  X(InvRelayBlock, invrelayblock, InvRelayBlockMessage, MsgInvRelayBlock, CmdInvRelayBlock)       \
  X(InvTransactions, invtransactions, InvTransactionsMessage, MsgInvTransaction,                  \
    CmdInvTransaction)                                                                            \
  X(Ping, ping, PingMessage, MsgPing, CmdPing)                                                    \
  X(Pong, pong, PongMessage, MsgPong, CmdPong)                                                    \
  X(Verack, verack, VerackMessage, MsgVerAck, CmdVerAck)                                          \
  X(Version, version, VersionMessage, MsgVersion, CmdVersion)                                     \
  X(TransactionNotFound, transactionnotfound, TransactionNotFoundMessage, MsgTransactionNotFound, \
    CmdTransactionNotFound)                                                                       \
  X(Reject, reject, RejectMessage, MsgReject, CmdReject)                                          \
  X(PruningPointUtxoSetChunk, pruningpointutxosetchunk, PruningPointUtxoSetChunkMessage,          \
    MsgPruningPointUTXOSetChunk, CmdPruningPointUTXOSetChunk)                                     \
  X(RequestIBDBlocks, requestibdblocks, RequestIBDBlocksMessage, MsgRequestIBDBlocks,             \
    CmdRequestIBDBlocks)                                                                          \
  X(UnexpectedPruningPoint, unexpectedpruningpoint, UnexpectedPruningPointMessage,                \
    MsgUnexpectedPruningPoint, CmdUnexpectedPruningPoint)                                         \
  X(IbdBlockLocator, ibdblocklocator, IbdBlockLocatorMessage, MsgIBDBlockLocator,                 \
    CmdIBDBlockLocator)                                                                           \
  X(IbdBlockLocatorHighestHash, ibdblocklocatorhighesthash, IbdBlockLocatorHighestHashMessage,    \
    MsgIBDBlockLocatorHighestHash, CmdIBDBlockLocatorHighestHash)                                 \
  X(RequestNextPruningPointUtxoSetChunk, requestnextpruningpointutxosetchunk,                     \
    RequestNextPruningPointUtxoSetChunkMessage, MsgRequestNextPruningPointUTXOSetChunk,           \
    CmdRequestNextPruningPointUTXOSetChunk)                                                       \
  X(DonePruningPointUtxoSetChunks, donepruningpointutxosetchunks,                                 \
    DonePruningPointUtxoSetChunksMessage, MsgDonePruningPointUTXOSetChunks,                       \
    CmdDonePruningPointUTXOSetChunks)                                                             \
  X(IbdBlockLocatorHighestHashNotFound, ibdblocklocatorhighesthashnotfound,                       \
    IbdBlockLocatorHighestHashNotFoundMessage, MsgIBDBlockLocatorHighestHashNotFound,             \
    CmdIBDBlockLocatorHighestHashNotFound)                                                        \
  X(BlockWithTrustedData, blockwithtrusteddata, BlockWithTrustedDataMessage,                      \
    MsgBlockWithTrustedData, CmdBlockWithTrustedData)                                             \
  X(DoneBlocksWithTrustedData, doneblockswithtrusteddata, DoneBlocksWithTrustedDataMessage,       \
    MsgDoneBlocksWithTrustedData, CmdDoneBlocksWithTrustedData)                                   \
  X(RequestPruningPointAndItsAnticone, requestpruningpointanditsanticone,                         \
    RequestPruningPointAndItsAnticoneMessage, MsgRequestPruningPointAndItsAnticone,               \
    CmdRequestPruningPointAndItsAnticone)                                                         \
  X(BlockHeaders, blockheaders, BlockHeadersMessage, BlockHeadersMessage, CmdBlockHeaders)        \
  X(RequestNextHeaders, requestnextheaders, RequestNextHeadersMessage, MsgRequestNextHeaders,     \
    CmdRequestNextHeaders)                                                                        \
  X(DoneHeaders, doneheaders, DoneHeadersMessage, MsgDoneHeaders, CmdDoneHeaders)                 \
  X(RequestPruningPointUTXOSet, requestpruningpointutxoset, RequestPruningPointUTXOSetMessage,    \
    MsgRequestPruningPointUTXOSet, CmdRequestPruningPointUTXOSet)                                 \
  X(RequestHeaders, requestheaders, RequestHeadersMessage, MsgRequestHeaders, CmdRequestHeaders)  \
  X(RequestBlockLocator, requestblocklocator, RequestBlockLocatorMessage, MsgRequestBlockLocator, \
    CmdRequestBlockLocator)                                                                       \
  X(PruningPoints, pruningpoints, PruningPointsMessage, MsgPruningPoints, CmdPruningPoints)       \
  X(RequestPruningPointProof, requestpruningpointproof, RequestPruningPointProofMessage,          \
    MsgRequestPruningPointProof, CmdRequestPruningPointProof)                                     \
  X(PruningPointProof, pruningpointproof, PruningPointProofMessage, MsgPruningPointProof,         \
    CmdPruningPointProof)                                                                         \
  X(Ready, ready, ReadyMessage, MsgReady, CmdReady)                                               \
  X(BlockWithTrustedDataV4, blockwithtrusteddatav4, BlockWithTrustedDataV4Message,                \
    MsgBlockWithTrustedDataV4, CmdBlockWithTrustedDataV4)                                         \
  X(TrustedData, trusteddata, TrustedDataMessage, MsgTrustedData, CmdTrustedData)                 \
  X(RequestIBDChainBlockLocator, requestibdchainblocklocator, RequestIBDChainBlockLocatorMessage, \
    MsgRequestIBDChainBlockLocator, CmdRequestIBDChainBlockLocator)                               \
  X(IbdChainBlockLocator, ibdchainblocklocator, IbdChainBlockLocatorMessage,                      \
    MsgIBDChainBlockLocator, CmdIBDChainBlockLocator)                                             \
  X(RequestAnticone, requestanticone, RequestAnticoneMessage, MsgRequestAnticone,                 \
    CmdRequestAnticone)                                                                           \
  X(RequestNextPruningPointAndItsAnticoneBlocks, requestnextpruningpointanditsanticoneblocks,     \
    RequestNextPruningPointAndItsAnticoneBlocksMessage,                                           \
    MsgRequestNextPruningPointAndItsAnticoneBlocks,                                               \
    CmdRequestNextPruningPointAndItsAnticoneBlocks)

namespace protowire {
// Uses just the Wire column; the other four parameters are there because the list passes five
// arguments to whatever macro it is given. Pointers to these classes need no definition, which is
// what lets this header do without the generated ones.
#define QEL_FORWARD_WIRE(cap, lower, Wire, App, Cmd) class Wire;
// Block and IbdBlock both name BlockMessage, so that class is declared twice here. Repeating a
// forward declaration is legal, so the list needs no special case for shared wire types.
QEL_P2P_MEMBERS(QEL_FORWARD_WIRE)
#undef QEL_FORWARD_WIRE
class Hash;
// This and the classes below are parts nested in other messages, not envelope members, so the list
// above does not declare them. A converter for a further part needs its wire class added here.
class TransactionId;
class SubnetworkId;
// The application has a NetAddress too, and the same holds for Outpoint. The namespaces keep them
// apart, so signatures below spell out which side each one belongs to.
class NetAddress;
class Outpoint;
class UtxoEntry;
class ScriptPublicKey;
class BlockHeader;
class TransactionInput;
class TransactionOutput;
// This type and the two DAA block types after it are parts of the trusted data messages, in which
// a block travels together with its GHOSTDAG data.
class GhostdagData;
class DaaBlock;
class DaaBlockV4;
class OutpointAndUtxoEntryPair;
class BlockLevelParents;
}  // namespace protowire

namespace infrastructure::network::netadapter::server::grpcserver::protowire {

namespace appmessage = app::appmessage;
namespace externalapi = domain::consensus::model::externalapi;
using util::errors::Result;

// errorNil wrapped with `what` ("Hash is nil: a required field is nil").
util::errors::Error requiredFieldError(const char* what);

// Member holders of the envelope, named after the envelope type and the
// member. Every holder's toAppMessage gives a new message of the member's type.
#define QEL_DECLARE_HOLDER(cap, lower, Wire, App, Cmd)                                    \
  struct OxapadMessage_##cap {                                                            \
    static Result<appmessage::MessagePtr> toAppMessage(const ::protowire::Wire* x);       \
    static Result<void> fromAppMessage(const appmessage::App& m, ::protowire::Wire* out); \
  };
// For Ping this yields OxapadMessage_Ping, whose toAppMessage reads a ::protowire::PingMessage and
// whose fromAppMessage takes an appmessage::MsgPing. Holders are named by member and not by wire
// type: Block and IbdBlock share BlockMessage but need separate structs, as one gives MsgBlock and
// the other MsgIBDBlock. BlockHeaders has the same type name on both sides, and the two namespaces
// tell them apart.
QEL_P2P_MEMBERS(QEL_DECLARE_HOLDER)
#undef QEL_DECLARE_HOLDER

// Field converters. A null argument is the missing value.
Result<externalapi::DomainHash> toDomainHash(const ::protowire::Hash* x);
// Fills a message that the caller provides. The leading :: in ::protowire is needed throughout,
// because inside this namespace a plain protowire would find the enclosing C++ namespace of the
// same name and not the generated one.
void fromDomainHash(const externalapi::DomainHash& h, ::protowire::Hash* out);
// Transaction ids have their own wire message, separate from Hash, so they need their own pair of
// converters even though both carry an identifier. A pointer to one cannot be passed where the
// other is expected.
Result<externalapi::DomainTransactionID> toDomainTransactionID(const ::protowire::TransactionId* x);
void fromDomainTransactionID(const externalapi::DomainTransactionID& id,
                             ::protowire::TransactionId* out);
// As with the hash, the Result covers a subnetwork id that is absent or that cannot be turned into
// the domain type.
Result<externalapi::DomainSubnetworkID> toDomainSubnetworkID(const ::protowire::SubnetworkId* x);
void fromDomainSubnetworkID(const externalapi::DomainSubnetworkID& id,
                            ::protowire::SubnetworkId* out);
// Returns the address by value, so the result does not depend on how long the wire message lives.
Result<appmessage::NetAddress> toAppNetAddress(const ::protowire::NetAddress* x);
void fromAppNetAddress(const appmessage::NetAddress& a, ::protowire::NetAddress* out);
// An outpoint names a transaction output. It is used on its own here and again inside the pair
// converter further down.
Result<appmessage::Outpoint> toAppOutpoint(const ::protowire::Outpoint* x);
void fromAppOutpoint(const appmessage::Outpoint& o, ::protowire::Outpoint* out);
// The spelling differs by side: UtxoEntry is the wire class and UTXOEntry the application's. Check
// the capitals when adding a call, since both appear in one signature.
Result<appmessage::UTXOEntry> toAppUTXOEntry(const ::protowire::UtxoEntry* x);
void fromAppUTXOEntry(const appmessage::UTXOEntry& e, ::protowire::UtxoEntry* out);
// Gives the domain's script type and not an application message, like the hash and id converters
// above, since the application messages are built from domain values.
Result<externalapi::ScriptPublicKey> toDomainScriptPublicKey(const ::protowire::ScriptPublicKey* x);
void fromDomainScriptPublicKey(const externalapi::ScriptPublicKey& s,
                               ::protowire::ScriptPublicKey* out);

// Nested conversions shared by the members.
Result<appmessage::MsgBlockHeader> toAppBlockHeader(const ::protowire::BlockHeader* x);
// Returns nothing, so a header that reaches this point has to be complete already; any check that
// can fail belongs in a holder's fromAppMessage, which does return a Result.
void fromAppBlockHeader(const appmessage::MsgBlockHeader& h, ::protowire::BlockHeader* out);
// BlockMessage is the wire type of two members, Block and IbdBlock. Both can use this conversion
// of the contents and differ in the application message they wrap it in, so a change here affects
// ordinary relay and initial block download alike.
Result<appmessage::MsgBlock> toAppBlock(const ::protowire::BlockMessage* x);
void fromAppBlock(const appmessage::MsgBlock& b, ::protowire::BlockMessage* out);
// Transactions arrive alone as an envelope member and also inside blocks, so one converter for
// both keeps their receive rules the same.
Result<appmessage::MsgTx> toAppTransaction(const ::protowire::TransactionMessage* x);

// The least mass a transaction of these field sizes has (script and payload
// sizes in bytes), without the part of its script public keys when
// `sizeOnly`.
std::uint64_t transactionMassLowerBound(const MassLimits& limits, std::uint64_t inputs,
                                        std::uint64_t signatureScriptBytes, std::uint64_t outputs,
                                        std::uint64_t scriptPublicKeyBytes,
                                        std::uint64_t payloadBytes, bool sizeOnly);
// The receive checks of MassLimits.
Result<void> checkTransactionMass(std::uint64_t mass, const MassLimits& limits);
// Takes a mass that has been worked out beforehand, as the transaction check does. Blocks and
// transactions have separate checks because one MassLimits value holds the limits for both, and a
// mass alone does not tell which limit applies.
Result<void> checkBlockMass(std::uint64_t mass, const MassLimits& limits);
// The counterpart of toAppTransaction. It has no way to refuse a transaction, so it does not
// report one that goes over a limit.
void fromAppTransaction(const appmessage::MsgTx& tx, ::protowire::TransactionMessage* out);
// Inputs and outputs are declared here in the receive direction alone; for sending,
// fromAppTransaction takes the whole transaction.
Result<appmessage::TxIn> toAppTxIn(const ::protowire::TransactionInput* x);
Result<appmessage::TxOut> toAppTxOut(const ::protowire::TransactionOutput* x);
// Takes the nested wire message by pointer, so a caller can pass null for absent GHOSTDAG data and
// get an error back in place of a default value.
Result<appmessage::BlockGHOSTDAGData> toAppGhostdagData(const ::protowire::GhostdagData* x);
void fromAppGhostdagData(const appmessage::BlockGHOSTDAGData& d, ::protowire::GhostdagData* out);
// The older and the V4 form have separate wire classes and separate application types. This one
// gives TrustedDataDataDAABlock, the V4 one TrustedDataDAAHeader; the names are close, but the
// types do not convert into each other here.
Result<appmessage::TrustedDataDataDAABlock> toAppDaaBlock(const ::protowire::DaaBlock* x);
void fromAppDaaBlock(const appmessage::TrustedDataDataDAABlock& d, ::protowire::DaaBlock* out);
// The result type is named for a header, where the older converter's is named for a block. Keep
// each converter with its own message version, because the compiler rejects a mix of the wire
// pointers.
Result<appmessage::TrustedDataDAAHeader> toAppDaaBlockV4(const ::protowire::DaaBlockV4* x);
void fromAppDaaBlockV4(const appmessage::TrustedDataDAAHeader& d, ::protowire::DaaBlockV4* out);
// Joins an outpoint with its UTXO entry. Both halves are nested messages that may be absent, so
// either one can make the pair fail.
Result<appmessage::OutpointAndUTXOEntryPair> toAppOutpointAndUTXOEntryPair(
    const ::protowire::OutpointAndUtxoEntryPair* x);
// The domain has a type of the same name, BlockLevelParents, which this returns by value. One wire
// message stands for the parents of one block level, so a header calls for one conversion per
// level.
Result<externalapi::BlockLevelParents> toDomainBlockLevelParents(
    const ::protowire::BlockLevelParents* x);

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
