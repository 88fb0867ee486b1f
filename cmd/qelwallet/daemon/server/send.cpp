// Signing and broadcasting, and the four transaction methods. Each method
// holds the write lock for its whole call, so transactions are created,
// signed and submitted one call at a time and the UTXO list and the record
// of broadcast outpoints cannot change under a call.

#include <grpcpp/grpcpp.h>

#include "app/appmessage/rpc_domain_converters.h"
#include "cmd/qelwallet/daemon/server/server.h"

namespace cmd::qelwallet::daemon::server {

namespace ser = libqelwallet::serialization;
using util::errors::Error;
using util::errors::Result;

namespace {

// Failures in these handlers all go out with code UNKNOWN, so a client can tell them apart only by
// the message text.
grpc::Status toStatus(const Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

// Protobuf hands bytes fields over as std::string. The copy goes by length, so zero bytes inside a
// transaction survive both ways.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string stringOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

template <typename Repeated>
std::vector<Bytes> bytesList(const Repeated& list) {
  std::vector<Bytes> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (const auto& item : list) {
    out.push_back(bytesOf(item));
  }
  return out;
}

template <typename Repeated>
std::vector<std::string> textList(const Repeated& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// The decrypted mnemonics, wiped when the call ends however it ends.
struct wipedMnemonics {
  std::vector<std::string> items;
  ~wipedMnemonics() {
    for (auto& m : items) {
      keys::Wipe(m);
    }
  }
};

}  // namespace

// Decrypts the mnemonics once for the whole batch and signs each transaction with all of them. The
// result keeps the order of the input. It is all or nothing: if the third of three fails, the two
// already signed are dropped and the error is returned.
Result<std::vector<Bytes>> server::signTransactions(const std::vector<Bytes>& transactions,
                                                    const std::string& password) {
  // Declared ahead of the first possible return, so its destructor also runs when decrypting or
  // signing fails.
  wipedMnemonics mnemonics;
  QEL_ASSIGN_OR_RETURN(mnemonics.items, keysFile_.DecryptMnemonics(password));
  std::vector<Bytes> signedTransactions;
  signedTransactions.reserve(transactions.size());
  for (const auto& tx : transactions) {
    QEL_ASSIGN_OR_RETURN(auto signedTx, libqelwallet::Sign(params_, mnemonics.items, tx, ecdsa_));
    signedTransactions.push_back(std::move(signedTx));
  }
  return signedTransactions;
}

// Takes nodeLock_ for the submission alone. Callers already hold lock_, so the order is lock_
// first, nodeLock_ second; taking them the other way round elsewhere could deadlock.
Result<std::string> server::sendTransaction(const externalapi::DomainTransaction& tx) {
  const auto rpcTransaction = app::appmessage::DomainTransactionToRPCTransaction(tx);
  util::sync::MutexLock node(&nodeLock_);
  auto reply = rpcClient_->SubmitTransaction(rpcTransaction, false);
  if (!reply) {
    return reply.error().Wrap("error submitting transaction");
  }
  return (*reply)->TransactionID;
}

// Works in two passes: decode the whole list, then submit in list order. A refusal in the second
// pass does not undo earlier submissions. With three transactions and the second refused, the
// first stays with the node, its outpoints are recorded and the callback has run, the third is not
// sent, and the caller gets the error without any ID.
Result<std::vector<std::string>> server::broadcast(
    const std::vector<Bytes>& transactions, bool isDomain,
    const std::function<Result<void>()>& onFirstSubmission) {
  // All are read first: bytes that are not a transaction, or one not fully
  // signed, stop the call before anything reaches the node.
  std::vector<externalapi::DomainTransaction> domainTransactions;
  domainTransactions.reserve(transactions.size());
  for (const auto& bytes : transactions) {
    // The flag names the encoding of the bytes: a serialised domain transaction is read as it is,
    // otherwise the final transaction is extracted from the wallet's own signing format.
    if (isDomain) {
      QEL_ASSIGN_OR_RETURN(auto tx, ser::DeserializeDomainTransaction(bytes));
      domainTransactions.push_back(std::move(tx));
    } else {
      QEL_ASSIGN_OR_RETURN(auto tx, libqelwallet::ExtractTransaction(bytes, ecdsa_));
      domainTransactions.push_back(std::move(tx));
    }
  }
  std::vector<std::string> txIDs;
  txIDs.reserve(domainTransactions.size());
  for (const auto& tx : domainTransactions) {
    QEL_ASSIGN_OR_RETURN(auto txID, sendTransaction(tx));
    // Reached only after the node accepted the transaction, so a refused one does not mark its
    // inputs as used. All inputs of one transaction share the same time, and an outpoint already
    // in the map gets the newer time.
    const auto now = clock_();
    for (const auto& input : tx.Inputs) {
      usedOutpoints_[input.PreviousOutpoint] = now;
    }
    txIDs.push_back(std::move(txID));
    // The size is 1 only right after the first ID is stored, so the callback runs at most once,
    // and not at all for an empty list or a null function.
    if (txIDs.size() == 1 && onFirstSubmission) {
      QEL_RETURN_IF_ERROR(onFirstSubmission());
    }
  }
  // Runs under the caller's write lock. If the refresh fails, the call reports an error although
  // the transactions were already submitted.
  QEL_RETURN_IF_ERROR(refreshUTXOs());
  return txIDs;
}

// The change index is saved before the transactions leave this method. If saving fails, the caller
// gets the error and no transactions.
Result<std::vector<Bytes>> server::createUnsignedTransactionsWithLock(
    const std::string& address, std::uint64_t amount, bool isSendAll,
    const std::vector<std::string>& from, bool useExistingChangeAddress) {
  util::sync::WriterMutexLock l(&lock_);
  QEL_ASSIGN_OR_RETURN(auto created, createUnsignedTransactions(address, amount, isSendAll, from,
                                                                useExistingChangeAddress));
  // Handed out from here on: the change address must not be given again.
  QEL_RETURN_IF_ERROR(recordChangeIndex(created.newChangeIndex));
  // The explicit move is needed: a member of a local object is not moved implicitly on return, so
  // the list would be copied.
  return std::move(created.transactions);
}

Result<std::vector<Bytes>> server::signWithLock(const std::vector<Bytes>& transactions,
                                                const std::string& password) {
  util::sync::WriterMutexLock l(&lock_);
  return signTransactions(transactions, password);
}

Result<std::vector<std::string>> server::broadcastWithLock(const std::vector<Bytes>& transactions,
                                                           bool isDomain) {
  util::sync::WriterMutexLock l(&lock_);
  // No callback here: createUnsignedTransactionsWithLock saves the change index when it hands
  // transactions out.
  return broadcast(transactions, isDomain, nullptr);
}

// One write lock spans creating, signing and submitting, so no other call can choose the same
// UTXOs in between. A failure to decrypt or sign returns before broadcast, so no change index is
// saved for that attempt.
Result<server::sendResult> server::sendWithLock(const std::string& toAddress, std::uint64_t amount,
                                                bool isSendAll,
                                                const std::vector<std::string>& from,
                                                bool useExistingChangeAddress,
                                                const std::string& password) {
  util::sync::WriterMutexLock l(&lock_);
  QEL_ASSIGN_OR_RETURN(auto created, createUnsignedTransactions(toAddress, amount, isSendAll, from,
                                                                useExistingChangeAddress));
  sendResult result;
  QEL_ASSIGN_OR_RETURN(result.signedTransactions, signTransactions(created.transactions, password));
  // Recorded once the node took the first transaction: from then on its
  // change may arrive at the address.
  const auto index = created.newChangeIndex;
  // The analysis cannot see that lock_ is held inside the lambda, so it is switched off there.
  // broadcast runs the lambda before it returns, while this method still holds the lock; it must
  // not be stored for later.
  QEL_ASSIGN_OR_RETURN(result.txIDs, broadcast(result.signedTransactions, false,
                                               [this, index]() QEL_NO_THREAD_SAFETY_ANALYSIS {
                                                 return recordChangeIndex(index);
                                               }));
  return result;
}

// Returns a copy, which the caller can read after the lock is released.
std::map<externalapi::DomainOutpoint, std::chrono::system_clock::time_point>
server::usedOutpoints() {
  util::sync::ReaderMutexLock l(&lock_);
  return usedOutpoints_;
}

grpc::Status server::CreateUnsignedTransactions(
    grpc::ServerContext*, const ::qelwalletd::CreateUnsignedTransactionsRequest* request,
    ::qelwalletd::CreateUnsignedTransactionsResponse* response) {
  auto result = createUnsignedTransactionsWithLock(request->address(), request->amount(),
                                                   request->issendall(), textList(request->from()),
                                                   request->useexistingchangeaddress());
  if (!result) {
    return toStatus(result.error());
  }
  for (const auto& tx : *result) {
    response->add_unsignedtransactions(stringOf(tx));
  }
  return grpc::Status::OK;
}

grpc::Status server::Sign(grpc::ServerContext*, const ::qelwalletd::SignRequest* request,
                          ::qelwalletd::SignResponse* response) {
  auto result = signWithLock(bytesList(request->unsignedtransactions()), request->password());
  if (!result) {
    return toStatus(result.error());
  }
  for (const auto& tx : *result) {
    response->add_signedtransactions(stringOf(tx));
  }
  return grpc::Status::OK;
}

grpc::Status server::Broadcast(grpc::ServerContext*, const ::qelwalletd::BroadcastRequest* request,
                               ::qelwalletd::BroadcastResponse* response) {
  auto result = broadcastWithLock(bytesList(request->transactions()), request->isdomain());
  if (!result) {
    return toStatus(result.error());
  }
  // The IDs are moved out because the result is not used again.
  for (auto& id : *result) {
    response->add_txids(std::move(id));
  }
  return grpc::Status::OK;
}

grpc::Status server::Send(grpc::ServerContext*, const ::qelwalletd::SendRequest* request,
                          ::qelwalletd::SendResponse* response) {
  auto result = sendWithLock(request->toaddress(), request->amount(), request->issendall(),
                             textList(request->from()), request->useexistingchangeaddress(),
                             request->password());
  if (!result) {
    return toStatus(result.error());
  }
  // IDs and signed transactions are added in the same order, so entry i of one list belongs to
  // entry i of the other.
  for (auto& id : result->txIDs) {
    response->add_txids(std::move(id));
  }
  for (const auto& tx : result->signedTransactions) {
    response->add_signedtransactions(stringOf(tx));
  }
  return grpc::Status::OK;
}

}  // namespace cmd::qelwallet::daemon::server
