// qelctl run as a user runs it, against a stand-in node on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "infrastructure/network/rpcclient/rpcstub/rpcstub.h"
#include "messages.pb.h"
#include "util/sync/sync.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"
#include "version/version.h"

namespace cmd::qelctl {
namespace {

using infrastructure::network::rpcclient::rpcstub::Handler;
using infrastructure::network::rpcclient::rpcstub::Next;
using infrastructure::network::rpcclient::rpcstub::Replier;
using infrastructure::network::rpcclient::rpcstub::StubServer;
using util::testutil::IsOk;
using Envelope = ::protowire::OxapadMessage;
using namespace std::chrono_literals;

// Starts the built qelctl binary as a child process and judges it by its exit code, standard
// output and standard error. Tests that need a node build a recordingNode, give its handler to a
// StubServer and pass the stub's address with -s. A request is stored in the node first and then
// ended, answered specially or answered like a normal node. runQelctl returns after waiting for
// the child, so a test can then ask the node for the last request it received. The node must be
// declared before its stub, because the handler keeps a pointer to it.
struct runResult {
  // Stays -1 if the process did not start or its exit was not seen in time, so comparing it with 0
  // or 1 fails.
  int code = -1;
  std::string out;
  std::string err;
  // Printed with failed expectations and not compared itself.
  std::string all;
};

// A failed start is reported through EXPECT and an early return, since gtest's ASSERT macros
// cannot be used in a function that returns a value.
runResult runQelctl(const std::vector<std::string>& args) {
  runResult r;
  auto p = util::testutil::Process::Start(QEL_QELCTL, {args, {}, "", std::nullopt});
  EXPECT_THAT(p, IsOk());
  if (!p) return r;
  // Longer than the 2 and 3 second limits that tests pass with -t, so qelctl reports its own
  // timeout before this wait gives up.
  auto status = (*p)->WaitExit(30s);
  EXPECT_THAT(status, IsOk());
  r.out = (*p)->Stdout();
  r.err = (*p)->Stderr();
  r.all = (*p)->Output();
  if (status) r.code = status->code;
  return r;
}

// A stand-in node that keeps every request it was sent.
struct recordingNode {
  // Guards the list because the handler adds to it while the test's thread may read it.
  util::sync::Mutex mu;
  std::vector<Envelope> requests QEL_GUARDED_BY(mu);
  // Matches the binary's version by default, so the version check passes unless a test changes
  // this.
  std::string serverVersion = version::Version();
  // Answers first where it returns true.
  std::function<bool(const Envelope&, Replier&)> special;
  // Ends the stream at the requests where it returns true.
  std::function<bool(const Envelope&)> endOn;

  // The lambda captures this, so the node must outlive the server that holds the handler. Requests
  // are stored before any decision, which means that unanswered ones are recorded too.
  Handler handler() {
    return [this](const Envelope& request, Replier& reply) {
      {
        // Held for the append only, so the callbacks and the reply run without the lock.
        util::sync::MutexLock lock(&mu);
        requests.push_back(request);
      }
      // An unset std::function converts to false, so a node without callbacks goes straight on to
      // the normal answers.
      if (endOn && endOn(request)) return Next::EndStream;
      // True means the request is dealt with, whether or not anything was sent. Returning true
      // without a Send keeps the stream open and the client waiting, which is how the timeout
      // cases work.
      if (special && special(request, reply)) return Next::Continue;
      return infrastructure::network::rpcclient::rpcstub::NodeLike(serverVersion)(request, reply);
    };
  }
  // Returns a copy, or an empty message if nothing has arrived. The caller must not hold mu, which
  // is locked here.
  Envelope Last() QEL_REQUIRES(!mu) {
    util::sync::MutexLock lock(&mu);
    return requests.empty() ? Envelope() : requests.back();
  }
};

// Adds the newline that printErrorAndExit puts after a message, so an equality check also rules
// out further lines.
std::string oneLine(const std::string& text) { return text + "\n"; }

// These runs end while the arguments are parsed or the address is normalized, both of which come
// before qelctl connects.
TEST(QelctlTest, CommandLinesThatNeedNoNode) {
  // A free port, so a run that wrongly went on to connect would end with a connection error
  // instead of the expected text.
  const std::string nowhere = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole of standard error, or a prefix ending in "*"
  };
  // No arguments leave both the JSON and the command empty, while the second case sets both; the
  // parser refuses either because the two must differ. The unclosed "[::1" is carried past the
  // option parser behind an escape character, so it is the address check that rejects it.
  const std::vector<Case> cases = {
      {{},
       1,
       "error parsing command-line arguments: Exactly one of --json or a command must be "
       "specified"},
      {{"-s", nowhere, "--json", "{}", "GetInfo"},
       1,
       "error parsing command-line arguments: Exactly one of --json or a command must be "
       "specified"},
      {{"--bogus"}, 1, "error parsing command-line arguments: *"},
      {{"--timeout", "soon", "GetInfo"}, 1, "error parsing command-line arguments: *"},
      {{"--testnet", "--devnet", "GetInfo"}, 1, "Multiple networks parameters*"},
      {{"-s", "[::1", "GetInfo"}, 1, "error parsing RPC server address: *"},
      {{"-h"}, 1, "error parsing command-line arguments: qelctl [OPTIONS]*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const runResult r = runQelctl(c.args);
    EXPECT_EQ(r.code, c.code) << r.all;
    EXPECT_EQ(r.out, "") << r.all;
    // The star is cut off and the rest must begin the output, which leaves the option parser's own
    // wording free.
    if (!c.err.empty() && c.err.back() == '*') {
      EXPECT_THAT(r.err, testing::StartsWith(c.err.substr(0, c.err.size() - 1))) << r.all;
    } else {
      EXPECT_EQ(r.err, oneLine(c.err)) << r.all;
    }
  }
}

TEST(QelctlTest, ListCommandsNeedsNoNode) {
  // The listing is printed before the address is looked at, so nothing has to listen on port 1.
  const runResult r = runQelctl({"-s", "127.0.0.1:1", "--list-commands"});
  EXPECT_EQ(r.code, 0) << r.all;
  EXPECT_EQ(r.err, "");
  // Must be changed together with the command list when that gains or loses a line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 26) << r.out;
  EXPECT_THAT(r.out, testing::StartsWith("\tAddPeer [Address] [IsPermanent]\n"));
}

TEST(QelctlTest, CommandLinesAgainstANode) {
  recordingNode node;
  node.special = [](const Envelope& request, Replier& reply) {
    if (request.has_getblockcountrequest()) {
      Envelope answer;
      // Too large for 32 bits, and expected below as a quoted string, which is how protobuf's JSON
      // form writes 64-bit integers.
      answer.mutable_getblockcountresponse()->set_blockcount(12345678901234ULL);
      answer.mutable_getblockcountresponse()->set_headercount(2);
      reply.Send(answer);
      return true;
    }
    // Claims the request without sending anything, so the "-t 2" case runs into its limit.
    return request.has_getselectedtiphashrequest();  // never answered
  };
  auto stub = StubServer::Start(node.handler());
  ASSERT_THAT(stub, IsOk());
  const std::string at = (*stub)->Address();

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // the whole of standard output
    std::string err;  // the whole of standard error
  };
  // The malformed commands need a node as well: qelctl parses the command only after the version
  // check has been answered.
  const std::vector<Case> cases = {
      {{"-s", at, "GetBlockCount"},
       0,
       "{\n"
       "    \"getBlockCountResponse\": {\n"
       "        \"blockCount\": \"12345678901234\",\n"
       "        \"headerCount\": \"2\",\n"
       "        \"error\": null\n"
       "    }\n"
       "}\n",
       ""},
      {{"-s", at, "--json", R"({"getInfoRequest":{}})"},
       0,
       "{\n"
       "    \"getInfoResponse\": {\n"
       "        \"p2pId\": \"\",\n"
       "        \"mempoolSize\": \"0\",\n"
       "        \"serverVersion\": \"" +
           version::Version() +
           "\",\n"
           "        \"isUtxoIndexed\": false,\n"
           "        \"isSynced\": false,\n"
           "        \"error\": null\n"
           "    }\n"
           "}\n",
       ""},
      {{"-s", at, "GetBlock", "abc"},
       1,
       "",
       "error parsing command: command 'GetBlock' expects 2 parameters but got 1"},
      {{"-s", at, "getinfo"},
       1,
       "",
       "error parsing command: unknown command: getinfo. Use --list-commands to list all commands"},
      {{"-s", at, "GetBlock", "abc", "maybe"},
       1,
       "",
       "error parsing command: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"-s", at, "--json", "{\"getInfoRequest\":"},
       1,
       "",
       "error posting the request to the RPC server: error parsing the request: *"},
      {{"-s", at, "--json", R"({"getInfoRequest":{},"x":1})"},
       1,
       "",
       "error posting the request to the RPC server: error parsing the request: *"},
      {{"-s", at, "-t", "2", "GetSelectedTipHash"}, 1, "", "timeout of 2s has been exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const runResult r = runQelctl(c.args);
    EXPECT_EQ(r.code, c.code) << r.all;
    EXPECT_EQ(r.out, c.out) << r.all;
    if (!c.err.empty() && c.err.back() == '*') {
      EXPECT_THAT(r.err, testing::StartsWith(c.err.substr(0, c.err.size() - 1))) << r.all;
      // A pattern fixes only the start of the text, so the count makes sure that the parse error
      // stays on one line.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.all;
    } else {
      EXPECT_EQ(r.err, c.err.empty() ? "" : oneLine(c.err)) << r.all;
    }
  }
}

TEST(QelctlTest, ParametersReachTheRequestFields) {
  recordingNode node;
  auto stub = StubServer::Start(node.handler());
  ASSERT_THAT(stub, IsOk());
  const std::string at = (*stub)->Address();
  struct Case {
    std::vector<std::string> args;
    std::string request;  // the last request in the text format
  };
  // A "-" leaves its field unset, and an empty address list gives no entries. The false of AddPeer
  // does not show, as the text format leaves out a field at its default. For "\x1b[x]" the parser
  // adds a second escape and later removes one, so the original one arrives, printed as \033.
  const std::vector<Case> cases = {
      {{"GetMempoolEntries", "-", "true"},
       "getMempoolEntriesRequest {\n  filterTransactionPool: true\n}\n"},
      {{"GetUtxosByAddresses", "a,b"},
       "getUtxosByAddressesRequest {\n  addresses: \"a\"\n  addresses: \"b\"\n}\n"},
      {{"GetUtxosByAddresses", ""}, "getUtxosByAddressesRequest {\n}\n"},
      {{"EstimateNetworkHashesPerSecond", "7", "-"},
       "estimateNetworkHashesPerSecondRequest {\n  windowSize: 7\n}\n"},
      // Brackets and the parser's own escape reach the node unchanged.
      {{"Ban", "[::1]"}, "banRequest {\n  ip: \"[::1]\"\n}\n"},
      {{"AddPeer", "[a,b]", "false"}, "addPeerRequest {\n  address: \"[a,b]\"\n}\n"},
      {{"Unban", "\x1b[x]"}, "unbanRequest {\n  ip: \"\\033[x]\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"-s", at};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const runResult r = runQelctl(args);
    EXPECT_EQ(r.code, 0) << r.all;
    // The version check sends its GetInfo first, so the last request is the command's own. The
    // node is shared by the cases, but each successful run ends with a newer request.
    EXPECT_EQ(node.Last().DebugString(), c.request);
  }
}

TEST(QelctlTest, TheVersionCheck) {
  recordingNode other;
  other.serverVersion = "0.0.0-elsewhere";
  auto stub = StubServer::Start(other.handler());
  ASSERT_THAT(stub, IsOk());
  const std::string at = (*stub)->Address();

  runResult r = runQelctl({"-s", at, "GetBlockCount"});
  EXPECT_EQ(r.code, 1) << r.all;
  EXPECT_EQ(r.err, oneLine("Server version mismatch, expect: " + version::Version() +
                           ", got: 0.0.0-elsewhere"));
  // With -a the version check is skipped, and the same node now answers the command.
  r = runQelctl({"-s", at, "-a", "GetBlockCount"});
  EXPECT_EQ(r.code, 0) << r.all;
  EXPECT_THAT(r.out, testing::HasSubstr("\"getBlockCountResponse\""));

  // A node that answers the version check with something else.
  recordingNode odd;
  odd.special = [](const Envelope& request, Replier& reply) {
    // Other requests fall through to the normal answers.
    if (!request.has_getinforequest()) return false;
    Envelope answer;
    // Calling the mutable accessor is enough to select this payload, even with no field set.
    answer.mutable_getblockcountresponse();
    reply.Send(answer);
    return true;
  };
  auto oddStub = StubServer::Start(odd.handler());
  ASSERT_THAT(oddStub, IsOk());
  r = runQelctl({"-s", (*oddStub)->Address(), "GetBlockCount"});
  EXPECT_EQ(r.code, 1) << r.all;
  // The name printed is that of the message type, not of the payload field.
  EXPECT_EQ(r.err, oneLine("Cannot post GetInfo message: unexpected response "
                           "GetBlockCountResponseMessage"));
}

TEST(QelctlTest, HostileNodes) {
  struct Case {
    std::string name;
    std::function<bool(const Envelope&, Replier&)> special;
    std::string err;  // prefix of the one error line
    // Defaults to empty so that cases which keep the stream open can leave it out.
    std::function<bool(const Envelope&)> endOn = nullptr;
  };
  const std::vector<Case> cases = {
      {"never answers the request",
       [](const Envelope& request, Replier&) { return request.has_getblockcountrequest(); },
       "timeout of 3s has been exceeded"},
      {"ends the stream at the request", nullptr,
       "error posting the request to the RPC server: error receiving the response from the RPC "
       "server: EOF",
       [](const Envelope& request) { return request.has_getblockcountrequest(); }},
      {"answers with invalid text",
       [](const Envelope& request, Replier& reply) {
         if (!request.has_getblockcountrequest()) return false;
         Envelope answer;
         // The bytes 0xff and 0xfe never occur in UTF-8. postCommand does not check which kind of
         // answer it got, so the text has to cause the failure, not the GetInfo payload.
         answer.mutable_getinforesponse()->set_serverversion("\xff\xfe bad");
         reply.Send(answer);
         return true;
       },
       "error "},
      {"never answers the version check",
       [](const Envelope& request, Replier&) { return request.has_getinforequest(); },
       "timeout of 3s has been exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recordingNode node;
    node.special = c.special;
    node.endOn = c.endOn;
    auto stub = StubServer::Start(node.handler());
    ASSERT_THAT(stub, IsOk());
    // The 3 seconds cover the version check and the command together, so a node silent at either
    // one gives the same message.
    const runResult r = runQelctl({"-s", (*stub)->Address(), "-t", "3", "GetBlockCount"});
    EXPECT_EQ(r.code, 1) << r.all;
    EXPECT_EQ(r.out, "") << r.all;
    EXPECT_THAT(r.err, testing::StartsWith(c.err)) << r.all;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.all;
  }
}

TEST(QelctlTest, ABareHostGetsTheNetworksRPCPort) {
  // The development network's RPC port, which another program of the
  // machine may hold.
  recordingNode node;
  // The port is fixed here because qelctl has to add it by itself to a host given without one.
  auto stub = StubServer::Start(node.handler(), 16610);
  if (!stub) GTEST_SKIP() << "127.0.0.1:16610 is taken";
  const runResult r = runQelctl({"--devnet", "-s", "127.0.0.1", "GetBlockCount"});
  EXPECT_EQ(r.code, 0) << r.all;
  EXPECT_THAT(r.out, testing::HasSubstr("getBlockCountResponse"));
  EXPECT_EQ(node.Last().DebugString(), "getBlockCountRequest {\n}\n");
}

TEST(QelctlTest, ANodeThatIsNotThere) {
  const std::string nowhere = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
  const runResult r = runQelctl({"-s", nowhere, "GetInfo"});
  EXPECT_EQ(r.code, 1) << r.all;
  // The connection is made before the wait governed by -t begins, so the error is the connection's
  // own and not qelctl's timeout message.
  EXPECT_EQ(r.err, oneLine("error connecting to the RPC server: error connecting to " + nowhere +
                           ": context deadline exceeded"));
}

}  // namespace
}  // namespace cmd::qelctl
