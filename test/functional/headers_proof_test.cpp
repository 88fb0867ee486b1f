// Two real veltad --devnet processes joined on loopback, with parameters
// under which the pruning point moves after a few hundred blocks: a node
// that joins late rebuilds itself from its peer's pruning point proof, and
// one killed while it imports the pruning point UTXO set starts clean and
// does it again.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "domain/dagconfig/params.h"
#include "domain/prefixmanager/prefixmanager.h"
#include "infrastructure/db/database/ldb/leveldb.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "test/functional/node.h"
#include "test/spender/spender.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace test::functional {
namespace {

using infrastructure::network::rpcclient::RPCClient;
using util::testutil::IsOk;

// Proof of work skipped; K 3, merge set limit 10 and a finality of 30
// blocks of 100 ms: a pruning depth of 2 x 30 + 4 x 10 x 3 + 2 x 3 + 2 = 188,
// so the pruning point first moves at blue score 218 and then every 30.
constexpr char kOverrides[] = R"({
  "skipProofOfWork": true,
  "k": 3,
  "mergeSetSizeLimit": 10,
  "finalityDuration": 3000,
  "targetTimePerBlockInMilliSeconds": 100,
  "difficultyAdjustmentWindowSize": 30,
  "blockCoinbaseMaturity": 10
})";

// What two nodes must agree on once one synced from the other.
struct nodeView {
  std::string pruningPoint;
  std::vector<std::string> tips;
  std::vector<std::string> virtualParents;
  // Transaction ID, output index, amount, block DAA score and coinbase flag, in the order viewOf
  // fills them. A tuple brings the ordering that the sort needs and the equality that the
  // comparison needs.
  std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t, std::uint64_t, bool>> utxos;
  std::uint64_t circulating = 0;
  // Compares the vectors element by element, so it is meaningful only between views whose lists
  // viewOf has sorted.
  bool operator==(const nodeView&) const = default;
};

// Asks the node three questions one after the other, so a block that arrives in between can mix
// two states in one view. Callers therefore poll until two views match instead of comparing once.
// Any failed answer makes the whole view empty.
std::optional<nodeView> viewOf(RPCClient& client, const std::string& address) {
  nodeView view;
  auto info = client.GetBlockDAGInfo();
  if (!info) return std::nullopt;
  view.pruningPoint = (*info)->PruningPointHash;
  view.tips = (*info)->TipHashes;
  view.virtualParents = (*info)->VirtualParentHashes;
  // Two nodes may list the same hashes in different orders, which must not count as a difference.
  std::sort(view.tips.begin(), view.tips.end());
  std::sort(view.virtualParents.begin(), view.virtualParents.end());
  auto utxos = client.GetUTXOsByAddresses({address});
  // The call can succeed and the reply still carry an error from the node, so both are looked at.
  if (!utxos || (*utxos)->Error) return std::nullopt;
  for (const auto& entry : (*utxos)->Entries) {
    if (!entry.UTXOEntry) continue;
    view.utxos.emplace_back(entry.Outpoint.TransactionID, entry.Outpoint.Index,
                            entry.UTXOEntry->Amount, entry.UTXOEntry->BlockDAAScore,
                            entry.UTXOEntry->IsCoinbase);
  }
  std::sort(view.utxos.begin(), view.utxos.end());
  auto supply = client.GetCoinSupply();
  if (!supply || (*supply)->Error) return std::nullopt;
  view.circulating = (*supply)->CirculatingTeph;
  return view;
}

std::string describe(const std::optional<nodeView>& view) {
  if (!view) return "(no answer)";
  std::string parents;
  for (const auto& hash : view->virtualParents) parents += " " + hash;
  return "pruning point " + view->pruningPoint + ", virtual parents" + parents + ", " +
         std::to_string(view->tips.size()) + " tips, " + std::to_string(view->utxos.size()) +
         " UTXOs, " + std::to_string(view->circulating) + " circulating";
}

// Which consensus prefix a stopped node's database records as active and
// which as staging.
struct prefixes {
  // Empty means that none is recorded, which is not the same as prefix 0: the tests expect 0 as
  // the active prefix of a fresh node.
  std::optional<std::uint8_t> active;
  std::optional<std::uint8_t> staging;
};

// The node must have exited first: LevelDB locks its folder to one process, so the open would fail
// beside a running node.
util::errors::Result<prefixes> prefixesOf(const std::string& databaseDir) {
  QEL_ASSIGN_OR_RETURN(auto db, infrastructure::db::database::ldb::NewLevelDB(
                                    databaseDir, 8, [](const std::string&) {}));
  prefixes out;
  auto active = domain::prefixmanager::ActivePrefix(*db);
  auto inactive = domain::prefixmanager::InactivePrefix(*db);
  (void)db->Close();
  // Both results are examined only after the close, so a failed read does not skip it.
  if (!active) return active.error();
  if (!inactive) return inactive.error();
  // The Result is known to be good here, but what it holds may still be empty, hence a second test
  // before Value().
  if (*active) out.active = (*active)->Value();
  if (*inactive) out.staging = (*inactive)->Value();
  return out;
}

// A TCP relay on loopback that holds every byte coming back from the
// target for `delay` before passing it on, so that each answer of the
// target takes at least that long: a slow link, which leaves a test time to
// act while the node waits for an answer.
class delayingRelay {
 public:
  delayingRelay(int targetPort, std::chrono::milliseconds delay)
      : targetPort_(targetPort), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QEL_CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::listen(listener_, 4) == 0,
              "cannot listen");
    // The address was bound with port 0, so the kernel chose a free port; getsockname reads back
    // which one, for Address() to hand out.
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and the port is known.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~delayingRelay() {
    {
      // Under the lock a connection is either in sockets_ already and is shut down here, or it is
      // not, and then acceptLoop finds stopping_ set and closes the pair itself. The shutdown
      // wakes threads blocked in read or send.
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    // Shutting down the listener makes the blocked accept fail, which ends acceptLoop; without
    // that this join would wait forever.
    acceptor_.join();
    ::close(listener_);
    // Wakes the writers that wait for a chunk or for its due time. They see stopping_ and leave,
    // dropping whatever is still held.
    cv_.notify_all();
    // No thread is added once the acceptor ended.
    for (auto& t : threads_) t.join();
    // Closed only after the joins: a descriptor number closed earlier could be given out again
    // while a relay thread still used it.
    for (int fd : sockets_) ::close(fd);
  }
  delayingRelay(const delayingRelay&) = delete;
  delayingRelay& operator=(const delayingRelay&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // The bytes of one read and the earliest moment they may be passed on.
  struct held {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
  };
  // What the readHeld and writeHeld of one connection share, guarded by mu_. A closed link may
  // still have chunks in its queue to deliver.
  struct link {
    std::deque<held> queue;
    bool closed = false;
  };

  // Gives each accepted client its own connection to the target and three threads: pump carries
  // the client's bytes over at once, while readHeld and writeHeld carry the answers back through a
  // queue that delays them.
  void acceptLoop() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int target = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(targetPort_));
      // With the target out of reach only this client is dropped; the relay goes on accepting.
      if (::connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(target);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        ::close(client);
        ::close(target);
        return;
      }
      sockets_.push_back(client);
      sockets_.push_back(target);
      // The two lambdas below each hold a share, so the link outlives both threads even though the
      // functions take it by plain reference.
      auto back = std::make_shared<link>();
      threads_.emplace_back([client, target] { pump(client, target); });
      threads_.emplace_back([this, target, back] { readHeld(target, *back); });
      threads_.emplace_back([this, client, back] { writeHeld(client, *back); });
    }
  }
  static void pump(int from, int to) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      // End of stream, a read error and a failed write all end the copy. The shutdown below closes
      // just this direction, so answers can still flow back.
      if (n <= 0 || !writeAll(to, buffer, static_cast<std::size_t>(n))) break;
    }
    ::shutdown(to, SHUT_WR);
  }
  static bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL makes
      // a write to a closed connection return an error instead of raising SIGPIPE, which would end
      // the test process.
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  void readHeld(int from, link& l) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      // Taken only after the blocking read, so a silent target does not keep the mutex from the
      // writers or the destructor.
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {
        // Nothing queued is lost by this: writeHeld looks at the flag only when its queue is
        // empty.
        l.closed = true;
        cv_.notify_all();
        return;
      }
      // Each chunk has its own due time, so the relay adds latency without slowing the flow: at
      // 300 ms, chunks read at 0 and 50 ms leave from 300 and 350 ms on, not 300 and 600. The
      // delay is constant, so the front of the queue is due first.
      l.queue.push_back({std::chrono::steady_clock::now() + delay_,
                         std::string(buffer, static_cast<std::size_t>(n))});
      cv_.notify_all();
    }
  }
  void writeHeld(int to, link& l) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (stopping_) return;
      if (l.queue.empty()) {
        if (l.closed) break;
        cv_.wait(lock);
        continue;
      }
      const auto due = l.queue.front().due;
      if (std::chrono::steady_clock::now() < due) {
        // The wait can end early, since other chunks and other connections signal the same
        // condition; the loop then checks everything again.
        cv_.wait_until(lock, due);
        continue;
      }
      std::string bytes = std::move(l.queue.front().bytes);
      l.queue.pop_front();
      // The send may block on a slow client, so it runs unlocked. The chunk has left the queue by
      // then, and readHeld can keep adding behind it.
      lock.unlock();
      const bool written = writeAll(to, bytes.data(), bytes.size());
      lock.lock();
      if (!written) return;
    }
    ::shutdown(to, SHUT_WR);
  }

  const int targetPort_;
  const std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  // Guards stopping_, the queue and flag of every link, and, while the acceptor runs, sockets_ and
  // threads_.
  std::mutex mu_;
  // Shared by the writers of all connections, which is why it is signalled with notify_all:
  // notify_one could wake the wrong writer.
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> sockets_;
  std::thread acceptor_;
  std::vector<std::thread> threads_;
};

// Each test gets its own folder, parameter file and wallet address. The nodes and the miner all
// read that one file, since they must agree on the consensus parameters.
class HeadersProofVeltadTest : public testing::Test {
 protected:
  void SetUp() override {
    overrides_ = (std::filesystem::path(dir_.Path()) / "overrides.json").string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a node reads it.
    std::ofstream(overrides_) << kOverrides;
  }

  NodeOptions devnet(std::vector<std::string> extra = {}) const {
    // The UTXO index is needed by viewOf, which asks for the outputs of an address and for the
    // coin supply.
    std::vector<std::string> args{"--override-dag-params-file", overrides_, "--utxoindex"};
    args.insert(args.end(), extra.begin(), extra.end());
    return NodeOptions().WithNetwork("devnet").WithArgs(std::move(args));
  }

  // Returns null if the process cannot start. The caller ends a run of 0 blocks with SIGINT, and
  // waits for the miner's own exit after a positive count.
  std::unique_ptr<util::testutil::Process> startMiner(const Node& node, int blocks) {
    auto miner = util::testutil::Process::Start(
        QEL_TESTMINER,
        {{"--devnet", "--override-dag-params-file", overrides_, "-s", node.RPCAddress(), "--pay",
          wallet_.Address(), "--blocks", std::to_string(blocks), "--interval", "5"},
         {},
         "",
         std::nullopt});
    if (!miner) return nullptr;
    return std::move(*miner);
  }

  // Mines on `a` until its pruning point has moved twice.
  void mineUntilThePruningPointMovedTwice(Node& a, RPCClient& client) {
    auto miner = startMiner(a, 0);
    ASSERT_TRUE(miner) << a.Log();
    // The first hash is the pruning point in force at the first poll, so three different ones mean
    // two moves: with the parameters above, at blue scores of about 218 and 248.
    std::set<std::string> pruningPoints;
    const bool moved = Eventually(
        [&] {
          auto info = client.GetBlockDAGInfo();
          if (info) pruningPoints.insert((*info)->PruningPointHash);
          return pruningPoints.size() >= 3;
        },
        90s, 20ms);
    // The miner is stopped before the result is judged, so a timeout is reported with its full
    // output, and on success A's DAG stands still for the steps that follow.
    ASSERT_THAT(miner->Signal(SIGINT), IsOk());
    auto ended = miner->WaitExit(30s);
    ASSERT_THAT(ended, IsOk()) << miner->Output();
    ASSERT_TRUE(moved) << "pruning points seen: " << pruningPoints.size() << "\n"
                       << miner->Output() << a.Log();
  }

  // A few blocks on `a`, whose relay makes a fresh peer start its download.
  void mineAFewMore(Node& a) {
    auto miner = startMiner(a, 3);
    ASSERT_TRUE(miner) << a.Log();
    auto ended = miner->WaitExit(60s);
    ASSERT_THAT(ended, IsOk()) << miner->Output();
    ASSERT_EQ(ended->code, 0) << miner->Output() << a.Log();
  }

  // Blocks announced while `b` downloads are dropped; the next one brings
  // them along once the download has ended.
  void catchUp(Node& a, Node& b, const std::function<std::string()>& logs) {
    // The wait has to come first, because a block mined while the download still ran would be
    // dropped like those before it.
    ASSERT_THAT(b.WaitForLog("IBD with peer .* finished successfully", 60s), IsOk()) << logs();
    mineAFewMore(a);
  }

  // Waits until `b` shows what `a` shows.
  void expectSameView(RPCClient& a, RPCClient& b, const std::function<std::string()>& logs) {
    // Kept outside the lambda so that a timeout can report the last views polled.
    std::optional<nodeView> viewA;
    std::optional<nodeView> viewB;
    const bool same = Eventually(
        [&] {
          viewA = viewOf(a, wallet_.Address());
          viewB = viewOf(b, wallet_.Address());
          return viewA && viewB && *viewA == *viewB;
        },
        60s);
    std::string missing;
    if (viewA && viewB) {
      for (const auto& utxo : viewA->utxos) {
        if (std::find(viewB->utxos.begin(), viewB->utxos.end(), utxo) == viewB->utxos.end()) {
          // Each missing output is written as transaction ID, index and, after the @, its DAA
          // score, which shows how far back the gap lies.
          missing += " " + std::get<0>(utxo) + ":" + std::to_string(std::get<1>(utxo)) + "@" +
                     std::to_string(std::get<3>(utxo));
        }
      }
    }
    EXPECT_TRUE(same) << "A: " << describe(viewA) << "\nB: " << describe(viewB)
                      << "\nonly on A:" << missing << "\n"
                      << logs();
    ASSERT_TRUE(viewA.has_value());
    // Two nodes that had both stayed at the genesis with no coins would agree as well, so this and
    // the next check make sure that there was something to sync.
    EXPECT_NE(viewA->pruningPoint, domain::dagconfig::DevnetParams().GenesisHash.String());
    EXPECT_FALSE(viewA->utxos.empty());
  }

  util::testutil::TempDir dir_;
  std::string overrides_;
  // The miner pays this address and viewOf queries it, so the outputs compared come from the mined
  // blocks.
  const spender::Spender wallet_{41, domain::dagconfig::DevnetParams()};
};

TEST_F(HeadersProofVeltadTest, ALateNodeRebuildsItselfFromItsPeersPruningPointProof) {
  auto startedA = Node::Start(devnet());
  ASSERT_THAT(startedA, IsOk());
  auto& a = **startedA;
  auto clientA = ConnectRPC(a);
  ASSERT_TRUE(clientA) << a.Log();
  mineUntilThePruningPointMovedTwice(a, *clientA);
  // A failed ASSERT inside the helper returns only from the helper, so the test has to leave by
  // itself.
  if (HasFatalFailure()) return;

  auto startedB = Node::Start(devnet({"--connect", a.P2PAddress()}));
  ASSERT_THAT(startedB, IsOk()) << a.Log();
  auto& b = **startedB;
  const auto logs = [&] { return "--- A ---\n" + a.Log() + "\n--- B ---\n" + b.Log(); };
  auto clientB = ConnectRPC(b);
  ASSERT_TRUE(clientB) << logs();
  // Atomic because the callback may run on another thread than the one that polls the count.
  std::atomic<int> overrides{0};
  // Registered before any further block is mined, so the notification of the import cannot come
  // too early to be counted.
  ASSERT_THAT(clientB->RegisterPruningPointUTXOSetNotifications([&] { ++overrides; }), IsOk());
  // The peers must be connected before A mines again, since it is the relay of those blocks that
  // starts B's download.
  ASSERT_TRUE(Eventually(
      [&] {
        auto peers = clientA->GetConnectedPeerInfo();
        return peers && !(*peers)->Infos.empty();
      },
      10s))
      << logs();

  mineAFewMore(a);
  // The final state alone would not tell how B got there; these log lines show that it went by the
  // headers proof.
  ASSERT_THAT(b.WaitForLog("Starting IBD with headers proof", 60s), IsOk()) << logs();
  ASSERT_THAT(
      b.WaitForLog("Header download stage of IBD with pruning proof completed successfully", 60s),
      IsOk())
      << logs();
  catchUp(a, b, logs);
  expectSameView(*clientA, *clientB, logs);
  EXPECT_TRUE(Eventually([&] { return overrides.load() >= 1; }, 10s)) << logs();

  (void)clientA->Close();
  (void)clientB->Close();
  for (Node* node : {&b, &a}) {
    auto exit = node->Stop(SIGINT, 30s);
    ASSERT_THAT(exit, IsOk());
    EXPECT_EQ(exit->code, 0) << node->Log();
  }
}

TEST_F(HeadersProofVeltadTest, ANodeKilledDuringTheUTXOSetImportStartsCleanAndSyncsAgain) {
  auto startedA = Node::Start(devnet());
  ASSERT_THAT(startedA, IsOk());
  auto& a = **startedA;
  auto clientA = ConnectRPC(a);
  ASSERT_TRUE(clientA) << a.Log();
  mineUntilThePruningPointMovedTwice(a, *clientA);
  if (HasFatalFailure()) return;

  // Killed as soon as it asks for the pruning point UTXO set, which a slow
  // link (slow enough to leave the test time, quick enough for the dial's
  // one second) keeps from it for a while: its staging consensus is on disk
  // beside the active one.
  delayingRelay slowLink(a.P2PPort(), 300ms);
  auto startedB = Node::Start(devnet({"--connect", slowLink.Address()}));
  ASSERT_THAT(startedB, IsOk()) << a.Log();
  auto& killed = **startedB;
  mineAFewMore(a);
  ASSERT_THAT(killed.WaitForLog("Fetching the pruning point UTXO set", 60s), IsOk())
      << killed.Log();
  // SIGKILL cannot be handled, so the node gets no chance to tidy its database, as in a crash.
  ASSERT_THAT(killed.Process().Signal(SIGKILL), IsOk());
  // The process must be gone before prefixesOf can open its database.
  auto exit = killed.WaitExit(30s);
  ASSERT_THAT(exit, IsOk());
  auto left = prefixesOf(killed.DatabaseDir());
  ASSERT_THAT(left, IsOk());
  // Prefix 0 holds the consensus the node started with and 1 the one being built beside it. A
  // finished import would have made 1 active, as the end of this test expects.
  EXPECT_EQ(left->active, 0) << killed.Log();
  EXPECT_EQ(left->staging, 1) << "the kill came after the commit\n" << killed.Log();

  // The next start removes the staging data before anything else.
  {
    // Started without --connect, so no download can begin: if the staging prefix is gone
    // afterwards, the start itself removed it.
    auto restarted = Node::Start(devnet().WithAppDir(killed.AppDir()));
    ASSERT_THAT(restarted, IsOk()) << killed.Log();
    auto stopped = (*restarted)->Stop(SIGINT, 30s);
    ASSERT_THAT(stopped, IsOk());
    EXPECT_EQ(stopped->code, 0) << (*restarted)->Log();
    auto clean = prefixesOf(killed.DatabaseDir());
    ASSERT_THAT(clean, IsOk());
    EXPECT_EQ(clean->active, 0) << (*restarted)->Log();
    EXPECT_EQ(clean->staging, std::nullopt) << (*restarted)->Log();
  }

  // And the node, back with its peer, rebuilds itself.
  auto startedB2 = Node::Start(devnet({"--connect", a.P2PAddress()}).WithAppDir(killed.AppDir()));
  // This time the node dials A directly, with no relay to slow the import down.
  ASSERT_THAT(startedB2, IsOk());
  auto& b = **startedB2;
  const auto logs = [&] { return "--- A ---\n" + a.Log() + "\n--- B ---\n" + b.Log(); };
  auto clientB = ConnectRPC(b);
  ASSERT_TRUE(clientB) << logs();
  mineAFewMore(a);
  ASSERT_THAT(
      b.WaitForLog("Header download stage of IBD with pruning proof completed successfully", 60s),
      IsOk())
      << logs();
  catchUp(a, b, logs);
  expectSameView(*clientA, *clientB, logs);

  (void)clientA->Close();
  (void)clientB->Close();
  for (Node* node : {&b, &a}) {
    auto stopped = node->Stop(SIGINT, 30s);
    ASSERT_THAT(stopped, IsOk());
    EXPECT_EQ(stopped->code, 0) << node->Log();
  }
  auto committed = prefixesOf(killed.DatabaseDir());
  ASSERT_THAT(committed, IsOk());
  // The import went through: the consensus built as staging under prefix 1 is now the active one,
  // and no staging prefix is left on record.
  EXPECT_EQ(committed->active, 1);
  EXPECT_EQ(committed->staging, std::nullopt);
}

}  // namespace
}  // namespace test::functional
