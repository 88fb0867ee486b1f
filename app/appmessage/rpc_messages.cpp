/*
 * Builds the RPC request, response and notification messages. Each constructor function allocates
 * one message, moves or copies its arguments into the fields and returns the shared pointer,
 * keeping no reference itself. None of them checks what it is given: addresses, hashes and
 * hexadecimal text are stored as they come, and errors in them surface where they are parsed.
 * Fields without an argument keep the defaults of the message type, so the caller sets them on the
 * returned object. Message types without arguments get their constructors from two list macros.
 */
#include "app/appmessage/rpc_messages.h"

#include <utility>

namespace app::appmessage {

// Any value other than 0, 1 and 2 gives empty text instead of failing, so a new reason needs its
// own case here or it prints as nothing.
std::string RejectReason::String() const {
  switch (value_) {
    case 0:
      return "None";
    case 1:
      return "Block is invalid";
    case 2:
      return "Node is in IBD";
    default:
      return "";
  }
}

// The list macros apply this to each type they name, and the ## joins "New" to the type's name. An
// entry called Foo would yield a function NewFoo returning a shared pointer to a
// default-constructed Foo, so listed types need a default constructor.
#define QEL_DEFINE_RPC_CONSTRUCTOR(type) \
  std::shared_ptr<type> New##type() { return std::make_shared<type>(); }
// A type added to either list gets its constructor here without further code. If a function
// without parameters is also written by hand below for the same type, the compiler reports a
// redefinition.
QEL_FIELDLESS_RPC_MESSAGES(QEL_DEFINE_RPC_CONSTRUCTOR)
QEL_ERROR_ONLY_RPC_MESSAGES(QEL_DEFINE_RPC_CONSTRUCTOR)
#undef QEL_DEFINE_RPC_CONSTRUCTOR

std::shared_ptr<SubmitBlockRequestMessage> NewSubmitBlockRequestMessage(RPCBlock block,
                                                                        bool allowNonDAABlocks) {
  // The block is taken by value and then moved: a caller that passes a temporary or uses std::move
  // avoids copying all its transactions, while one that passes a variable keeps its own copy
  // intact.
  auto msg = std::make_shared<SubmitBlockRequestMessage>();
  msg->Block = std::move(block);
  msg->AllowNonDAABlocks = allowNonDAABlocks;
  return msg;
}

// Two strings side by side: the pay address comes first, and swapping it with the extra data would
// still compile.
std::shared_ptr<GetBlockTemplateRequestMessage> NewGetBlockTemplateRequestMessage(
    std::string payAddress, std::string extraData) {
  auto msg = std::make_shared<GetBlockTemplateRequestMessage>();
  msg->PayAddress = std::move(payAddress);
  msg->ExtraData = std::move(extraData);
  return msg;
}

// The two flags are neighbouring bools, so the compiler does not notice if they are swapped. The
// orphan flag comes first here and in the other two mempool request constructors.
std::shared_ptr<GetMempoolEntryRequestMessage> NewGetMempoolEntryRequestMessage(
    std::string txID, bool includeOrphanPool, bool filterTransactionPool) {
  auto msg = std::make_shared<GetMempoolEntryRequestMessage>();
  msg->TxID = std::move(txID);
  msg->IncludeOrphanPool = includeOrphanPool;
  msg->FilterTransactionPool = filterTransactionPool;
  return msg;
}

// The address stays text; a malformed one is not noticed at this point.
std::shared_ptr<AddPeerRequestMessage> NewAddPeerRequestMessage(std::string address,
                                                                bool isPermanent) {
  auto msg = std::make_shared<AddPeerRequestMessage>();
  msg->Address = std::move(address);
  msg->IsPermanent = isPermanent;
  return msg;
}

// The transaction is in RPC form with hexadecimal text. A bad digit or length passes through here
// and comes to light when RPCTransactionToDomainTransaction parses it.
std::shared_ptr<SubmitTransactionRequestMessage> NewSubmitTransactionRequestMessage(
    RPCTransaction transaction, bool allowOrphan) {
  auto msg = std::make_shared<SubmitTransactionRequestMessage>();
  msg->Transaction = std::move(transaction);
  msg->AllowOrphan = allowOrphan;
  return msg;
}

// Subscribes with one flag and no starting point; the request that also names a start hash is
// built by NewGetVirtualSelectedParentChainFromBlockRequestMessage.
std::shared_ptr<NotifyVirtualSelectedParentChainChangedRequestMessage>
NewNotifyVirtualSelectedParentChainChangedRequestMessage(bool includeAcceptedTransactionIDs) {
  auto msg = std::make_shared<NotifyVirtualSelectedParentChainChangedRequestMessage>();
  msg->IncludeAcceptedTransactionIDs = includeAcceptedTransactionIDs;
  return msg;
}

// The hash is text, not a DomainHash, so its length and digits are still unchecked in the message.
std::shared_ptr<GetBlockRequestMessage> NewGetBlockRequestMessage(std::string hash,
                                                                  bool includeTransactions) {
  auto msg = std::make_shared<GetBlockRequestMessage>();
  msg->Hash = std::move(hash);
  msg->IncludeTransactions = includeTransactions;
  return msg;
}

// The ID is not measured here, so text that is not 40 digits long is stored all the same.
std::shared_ptr<GetSubnetworkRequestMessage> NewGetSubnetworkRequestMessage(
    std::string subnetworkID) {
  auto msg = std::make_shared<GetSubnetworkRequestMessage>();
  msg->SubnetworkID = std::move(subnetworkID);
  return msg;
}

// The start hash is stored as text without being looked up or parsed.
std::shared_ptr<GetVirtualSelectedParentChainFromBlockRequestMessage>
NewGetVirtualSelectedParentChainFromBlockRequestMessage(std::string startHash,
                                                        bool includeAcceptedTransactionIDs) {
  auto msg = std::make_shared<GetVirtualSelectedParentChainFromBlockRequestMessage>();
  msg->StartHash = std::move(startHash);
  msg->IncludeAcceptedTransactionIDs = includeAcceptedTransactionIDs;
  return msg;
}

// The two flags are stored independently: asking for transactions without blocks is not refused or
// corrected here.
std::shared_ptr<GetBlocksRequestMessage> NewGetBlocksRequestMessage(std::string lowHash,
                                                                    bool includeBlocks,
                                                                    bool includeTransactions) {
  auto msg = std::make_shared<GetBlocksRequestMessage>();
  msg->LowHash = std::move(lowHash);
  msg->IncludeBlocks = includeBlocks;
  msg->IncludeTransactions = includeTransactions;
  return msg;
}

// Takes one block hash as text; the message carries nothing else from the caller.
std::shared_ptr<ResolveFinalityConflictRequestMessage> NewResolveFinalityConflictRequestMessage(
    std::string finalityBlockHash) {
  auto msg = std::make_shared<ResolveFinalityConflictRequestMessage>();
  msg->FinalityBlockHash = std::move(finalityBlockHash);
  return msg;
}

// The same two flags in the same order as for a single entry, but with no transaction ID to narrow
// the request.
std::shared_ptr<GetMempoolEntriesRequestMessage> NewGetMempoolEntriesRequestMessage(
    bool includeOrphanPool, bool filterTransactionPool) {
  auto msg = std::make_shared<GetMempoolEntriesRequestMessage>();
  msg->IncludeOrphanPool = includeOrphanPool;
  msg->FilterTransactionPool = filterTransactionPool;
  return msg;
}

// The limit is passed on as it is: 0 stays 0, and a very large number is not capped here.
std::shared_ptr<GetHeadersRequestMessage> NewGetHeadersRequestMessage(std::string startHash,
                                                                      std::uint64_t limit,
                                                                      bool isAscending) {
  auto msg = std::make_shared<GetHeadersRequestMessage>();
  msg->StartHash = std::move(startHash);
  msg->Limit = limit;
  msg->IsAscending = isAscending;
  return msg;
}

// The list keeps its order and its duplicates, and an empty list stays empty; nothing here gives
// that case a special meaning.
std::shared_ptr<NotifyUTXOsChangedRequestMessage> NewNotifyUTXOsChangedRequestMessage(
    std::vector<std::string> addresses) {
  auto msg = std::make_shared<NotifyUTXOsChangedRequestMessage>();
  msg->Addresses = std::move(addresses);
  return msg;
}

// Takes the same argument as the UTXO-change subscription above but returns another message type,
// so the function chosen decides which request is made.
std::shared_ptr<GetUTXOsByAddressesRequestMessage> NewGetUTXOsByAddressesRequestMessage(
    std::vector<std::string> addresses) {
  auto msg = std::make_shared<GetUTXOsByAddressesRequestMessage>();
  msg->Addresses = std::move(addresses);
  return msg;
}

// The function's name ends in "Request" although the type ends in "RequestMessage". The other
// three balance constructors drop the suffix in the same way, so a search for the full type name
// with "New" in front does not find them.
std::shared_ptr<GetBalanceByAddressRequestMessage> NewGetBalanceByAddressRequest(
    std::string address) {
  auto msg = std::make_shared<GetBalanceByAddressRequestMessage>();
  msg->Address = std::move(address);
  return msg;
}

// The IP is kept as text and not parsed, so a mistyped one is still stored.
std::shared_ptr<BanRequestMessage> NewBanRequestMessage(std::string ip) {
  auto msg = std::make_shared<BanRequestMessage>();
  msg->IP = std::move(ip);
  return msg;
}

// Counterpart of the ban request with the same kind of argument; no normalising is done, so
// differing spellings of one IP stay different text.
std::shared_ptr<UnbanRequestMessage> NewUnbanRequestMessage(std::string ip) {
  auto msg = std::make_shared<UnbanRequestMessage>();
  msg->IP = std::move(ip);
  return msg;
}

// The window size has 32 bits, unlike the 64-bit limit of the headers request; a larger number
// would be narrowed at the call.
std::shared_ptr<EstimateNetworkHashesPerSecondRequestMessage>
NewEstimateNetworkHashesPerSecondRequestMessage(std::string startHash, std::uint32_t windowSize) {
  auto msg = std::make_shared<EstimateNetworkHashesPerSecondRequestMessage>();
  msg->StartHash = std::move(startHash);
  msg->WindowSize = windowSize;
  return msg;
}

// The plural form takes a list, while NewGetBalanceByAddressRequest takes a single address; the
// names differ by a few letters, the message types too.
std::shared_ptr<GetBalancesByAddressesRequestMessage> NewGetBalancesByAddressesRequest(
    std::vector<std::string> addresses) {
  auto msg = std::make_shared<GetBalancesByAddressesRequestMessage>();
  msg->Addresses = std::move(addresses);
  return msg;
}

// Combines an address list with the two mempool flags, again with the orphan flag first.
std::shared_ptr<GetMempoolEntriesByAddressesRequestMessage>
NewGetMempoolEntriesByAddressesRequestMessage(std::vector<std::string> addresses,
                                              bool includeOrphanPool, bool filterTransactionPool) {
  auto msg = std::make_shared<GetMempoolEntriesByAddressesRequestMessage>();
  msg->Addresses = std::move(addresses);
  msg->IncludeOrphanPool = includeOrphanPool;
  msg->FilterTransactionPool = filterTransactionPool;
  return msg;
}

// The network is given by name as free text, without a check against known names.
std::shared_ptr<GetCurrentNetworkResponseMessage> NewGetCurrentNetworkResponseMessage(
    std::string currentNetwork) {
  auto msg = std::make_shared<GetCurrentNetworkResponseMessage>();
  msg->CurrentNetwork = std::move(currentNetwork);
  return msg;
}

// Takes no arguments, so a caller with something to report has to fill in the returned message.
std::shared_ptr<SubmitBlockResponseMessage> NewSubmitBlockResponseMessage() {
  return std::make_shared<SubmitBlockResponseMessage>();
}

// The block may be absent, and the synced flag is independent of it: neither is derived from the
// other here. A plain RPCBlock converts to the optional by itself.
std::shared_ptr<GetBlockTemplateResponseMessage> NewGetBlockTemplateResponseMessage(
    std::optional<RPCBlock> block, bool isSynced) {
  auto msg = std::make_shared<GetBlockTemplateResponseMessage>();
  msg->Block = std::move(block);
  msg->IsSynced = isSynced;
  return msg;
}

// Both lists have the same type, so swapping them compiles and would present banned addresses as
// ordinary ones. The ordinary list comes first.
std::shared_ptr<GetPeerAddressesResponseMessage> NewGetPeerAddressesResponseMessage(
    std::vector<GetPeerAddressesKnownAddressMessage> addresses,
    std::vector<GetPeerAddressesKnownAddressMessage> bannedAddresses) {
  auto msg = std::make_shared<GetPeerAddressesResponseMessage>();
  msg->Addresses = std::move(addresses);
  msg->BannedAddresses = std::move(bannedAddresses);
  return msg;
}

// Expects the hash already rendered to text, such as DomainHash's String gives.
std::shared_ptr<GetSelectedTipHashResponseMessage> NewGetSelectedTipHashResponseMessage(
    std::string selectedTipHash) {
  auto msg = std::make_shared<GetSelectedTipHashResponseMessage>();
  msg->SelectedTipHash = std::move(selectedTipHash);
  return msg;
}

// The braces fill the entry by position: fee, transaction, orphan flag. Reordering the members of
// MempoolEntry means changing this line as well.
std::shared_ptr<GetMempoolEntryResponseMessage> NewGetMempoolEntryResponseMessage(
    std::uint64_t fee, RPCTransaction transaction, bool isOrphan) {
  auto msg = std::make_shared<GetMempoolEntryResponseMessage>();
  msg->Entry = MempoolEntry{fee, std::move(transaction), isOrphan};
  return msg;
}

// Moving the list hands over its storage, so the peer records are not copied one by one.
std::shared_ptr<GetConnectedPeerInfoResponseMessage> NewGetConnectedPeerInfoResponseMessage(
    std::vector<GetConnectedPeerInfoMessage> infos) {
  auto msg = std::make_shared<GetConnectedPeerInfoResponseMessage>();
  msg->Infos = std::move(infos);
  return msg;
}

// The ID is text supplied by the caller; it is not computed from a transaction here.
std::shared_ptr<SubmitTransactionResponseMessage> NewSubmitTransactionResponseMessage(
    std::string transactionID) {
  auto msg = std::make_shared<SubmitTransactionResponseMessage>();
  msg->TransactionID = std::move(transactionID);
  return msg;
}

// Starts with the defaults; the block has to be set on the returned message.
std::shared_ptr<GetBlockResponseMessage> NewGetBlockResponseMessage() {
  return std::make_shared<GetBlockResponseMessage>();
}

// The removed and added lists share one type, removed first. Swapping them would compile and turn
// a chain change around.
std::shared_ptr<GetVirtualSelectedParentChainFromBlockResponseMessage>
NewGetVirtualSelectedParentChainFromBlockResponseMessage(
    std::vector<std::string> removedChainBlockHashes,
    std::vector<std::string> addedChainBlockHashes,
    std::vector<appmessage::AcceptedTransactionIDs> acceptedTransactionIDs) {
  auto msg = std::make_shared<GetVirtualSelectedParentChainFromBlockResponseMessage>();
  msg->RemovedChainBlockHashes = std::move(removedChainBlockHashes);
  msg->AddedChainBlockHashes = std::move(addedChainBlockHashes);
  msg->AcceptedTransactionIDs = std::move(acceptedTransactionIDs);
  return msg;
}

// The lists are not passed as arguments, so they have to be filled in after the call.
std::shared_ptr<GetBlocksResponseMessage> NewGetBlocksResponseMessage() {
  return std::make_shared<GetBlocksResponseMessage>();
}

// Copies just the two counts out of the sync info and keeps no reference to it, so the caller may
// drop it at once.
std::shared_ptr<GetBlockCountResponseMessage> NewGetBlockCountResponseMessage(
    const domain::consensus::model::externalapi::SyncInfo& syncInfo) {
  auto msg = std::make_shared<GetBlockCountResponseMessage>();
  msg->BlockCount = syncInfo.BlockCount;
  msg->HeaderCount = syncInfo.HeaderCount;
  return msg;
}

// Everything this response reports is set by the caller afterwards, not through parameters.
std::shared_ptr<GetBlockDAGInfoResponseMessage> NewGetBlockDAGInfoResponseMessage() {
  return std::make_shared<GetBlockDAGInfoResponseMessage>();
}

// Each entry holds a whole transaction, so moving the list saves a deep copy of every one.
std::shared_ptr<GetMempoolEntriesResponseMessage> NewGetMempoolEntriesResponseMessage(
    std::vector<MempoolEntry> entries) {
  auto msg = std::make_shared<GetMempoolEntriesResponseMessage>();
  msg->Entries = std::move(entries);
  return msg;
}

// The entries are stored in the order given, without grouping or merging those of one address.
std::shared_ptr<GetUTXOsByAddressesResponseMessage> NewGetUTXOsByAddressesResponseMessage(
    std::vector<UTXOsByAddressesEntry> entries) {
  auto msg = std::make_shared<GetUTXOsByAddressesResponseMessage>();
  msg->Entries = std::move(entries);
  return msg;
}

// Carries a bare amount without the address it belongs to; the plural response uses entries
// instead.
std::shared_ptr<GetBalanceByAddressResponseMessage> NewGetBalanceByAddressResponse(
    std::uint64_t balance) {
  auto msg = std::make_shared<GetBalanceByAddressResponseMessage>();
  msg->Balance = balance;
  return msg;
}

std::shared_ptr<GetVirtualSelectedParentBlueScoreResponseMessage>
NewGetVirtualSelectedParentBlueScoreResponseMessage(std::uint64_t blueScore) {
  auto msg = std::make_shared<GetVirtualSelectedParentBlueScoreResponseMessage>();
  msg->BlueScore = blueScore;
  return msg;
}

// Two pairs can be mixed up without a compiler error: the two strings, with the peer ID before the
// server version, and the two flags, with the UTXO index before the synced state.
std::shared_ptr<GetInfoResponseMessage> NewGetInfoResponseMessage(std::string p2pID,
                                                                  std::uint64_t mempoolSize,
                                                                  std::string serverVersion,
                                                                  bool isUtxoIndexed,
                                                                  bool isSynced) {
  auto msg = std::make_shared<GetInfoResponseMessage>();
  msg->P2PID = std::move(p2pID);
  msg->MempoolSize = mempoolSize;
  msg->ServerVersion = std::move(serverVersion);
  msg->IsUtxoIndexed = isUtxoIndexed;
  msg->IsSynced = isSynced;
  return msg;
}

// The rate is a whole number of 64 bits, so a fractional estimate has to be rounded by the caller.
std::shared_ptr<EstimateNetworkHashesPerSecondResponseMessage>
NewEstimateNetworkHashesPerSecondResponseMessage(std::uint64_t networkHashesPerSecond) {
  auto msg = std::make_shared<EstimateNetworkHashesPerSecondResponseMessage>();
  msg->NetworkHashesPerSecond = networkHashesPerSecond;
  return msg;
}

std::shared_ptr<GetBalancesByAddressesResponseMessage> NewGetBalancesByAddressesResponse(
    std::vector<BalancesByAddressesEntry> entries) {
  auto msg = std::make_shared<GetBalancesByAddressesResponseMessage>();
  msg->Entries = std::move(entries);
  return msg;
}

// Entries are of type MempoolEntryByAddress, not the MempoolEntry used by the plain mempool
// responses, so the two lists cannot be exchanged.
std::shared_ptr<GetMempoolEntriesByAddressesResponseMessage>
NewGetMempoolEntriesByAddressesResponseMessage(std::vector<MempoolEntryByAddress> entries) {
  auto msg = std::make_shared<GetMempoolEntriesByAddressesResponseMessage>();
  msg->Entries = std::move(entries);
  return msg;
}

// Both amounts are 64-bit integers with the maximum first. Nothing here tests that the circulating
// amount is no larger than the maximum.
std::shared_ptr<GetCoinSupplyResponseMessage> NewGetCoinSupplyResponseMessage(
    std::uint64_t maxTeph, std::uint64_t circulatingTeph) {
  auto msg = std::make_shared<GetCoinSupplyResponseMessage>();
  msg->MaxTeph = maxTeph;
  msg->CirculatingTeph = circulatingTeph;
  return msg;
}

// The block is taken by value, so the result of DomainBlockToRPCBlock can be moved straight in.
// Verbose data is not added here.
std::shared_ptr<BlockAddedNotificationMessage> NewBlockAddedNotificationMessage(RPCBlock block) {
  auto msg = std::make_shared<BlockAddedNotificationMessage>();
  msg->Block = std::move(block);
  return msg;
}

// Takes the same three lists in the same order as
// NewGetVirtualSelectedParentChainFromBlockResponseMessage, but fills a separate type. A field
// added to one is not carried over to the other.
std::shared_ptr<VirtualSelectedParentChainChangedNotificationMessage>
NewVirtualSelectedParentChainChangedNotificationMessage(
    std::vector<std::string> removedChainBlockHashes,
    std::vector<std::string> addedChainBlockHashes,
    std::vector<appmessage::AcceptedTransactionIDs> acceptedTransactionIDs) {
  auto msg = std::make_shared<VirtualSelectedParentChainChangedNotificationMessage>();
  msg->RemovedChainBlockHashes = std::move(removedChainBlockHashes);
  msg->AddedChainBlockHashes = std::move(addedChainBlockHashes);
  msg->AcceptedTransactionIDs = std::move(acceptedTransactionIDs);
  return msg;
}

// The score is a plain integer like the DAA score below, so the compiler cannot tell the two apart
// if the wrong one is passed.
std::shared_ptr<VirtualSelectedParentBlueScoreChangedNotificationMessage>
NewVirtualSelectedParentBlueScoreChangedNotificationMessage(
    std::uint64_t virtualSelectedParentBlueScore) {
  auto msg = std::make_shared<VirtualSelectedParentBlueScoreChangedNotificationMessage>();
  msg->VirtualSelectedParentBlueScore = virtualSelectedParentBlueScore;
  return msg;
}

// Differs from the blue score notification by its type alone; the value is stored without
// comparing it with an earlier one.
std::shared_ptr<VirtualDaaScoreChangedNotificationMessage>
NewVirtualDaaScoreChangedNotificationMessage(std::uint64_t virtualDaaScore) {
  auto msg = std::make_shared<VirtualDaaScoreChangedNotificationMessage>();
  msg->VirtualDaaScore = virtualDaaScore;
  return msg;
}

}  // namespace app::appmessage
