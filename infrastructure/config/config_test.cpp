/*
 * Exercises loadConfig from its arguments to the finished Config, mostly through a fixture that
 * gives it a temporary home folder, a made-up environment and string streams. A test writes a
 * configuration file if it needs one, runs a load and then checks the settings, the error, the
 * captured output or the files left on disk. Log files are not opened in those tests; their names
 * are recorded instead. The last test starts a helper program, since real process exits and real
 * log files can't be observed from inside the test process. Loads within one test share the home
 * folder, so their order matters.
 */
#include "infrastructure/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "infrastructure/logger/logger.h"
#include "util/testutil/child_process.h"
#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace infrastructure::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One load in a temporary home folder: captured output, the log start and
// the configuration's log lines are recorded instead of started.
class LoadConfigTest : public ::testing::Test {
 protected:
  // Runs after the members are initialised, so home_ already holds the folder's path.
  LoadConfigTest() { vars_["HOME"] = home_; }
  // Log levels belong to the process and not to the fixture. Without this reset a load in one test
  // would leave its levels on for the next, and LogLevelOfOneSubsystem relies on finding BDAG
  // switched off.
  ~LoadConfigTest() override { logger::SetLogLevels(logger::LevelOff); }

  std::string appDir() const { return home_ + "/.qel"; }
  std::string confPath() const { return appDir() + "/qel.conf"; }

  // Creates the folders on the way and replaces an existing file. The temporary stream is closed
  // at the end of the statement, so the text is on disk before the next load.
  void writeConfig(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }

  // Runs one load with `args` placed after a program path. Captured output and records are cleared
  // first, but vars_, ipv6_ and the files in the home folder carry over: a second load in a test
  // reads the qel.conf that the first one created or the test wrote.
  util::errors::Result<LoadResult> load(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    logFiles_.clear();
    logLines_.clear();
    LoadEnvironment env;
    // The folder and the ".exe" are there on purpose: messages are expected to name the program
    // just "veltad".
    env.args = {"/usr/bin/veltad.exe"};
    env.args.insert(env.args.end(), args.begin(), args.end());
    env.defaultAppDir = appDir();
    // Looks in vars_ alone, so variables of the machine running the tests have no influence. A
    // missing name gives nullopt, which differs from a variable set to an empty text.
    env.getenv = [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars_.find(std::string(name));
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    env.out = &out_;
    env.err = &err_;
    // Leaves logFiles_ empty unless the load gets as far as starting the logs, which lets tests
    // check that a load stopped earlier.
    env.initLog = [this](const std::string& logFile, const std::string& errLogFile) {
      logFiles_ = {logFile, errLogFile};
    };
    env.log = [this](logger::Level, const std::string& line) { logLines_.push_back(line); };
    env.hasIPv6Loopback = [this] { return ipv6_; };
    return loadConfig(env);
  }

  // Loads and expects success.
  std::shared_ptr<Config> mustLoad(std::vector<std::string> args) {
    // ADD_FAILURE marks the test as failed but does not stop it, and the null pointer goes back to
    // the caller. Callers therefore put ASSERT_TRUE on the result before they dereference it.
    auto result = load(std::move(args));
    if (!result) {
      ADD_FAILURE() << result.error().Message();
      return nullptr;
    }
    EXPECT_FALSE(result->exitNow);
    return result->config;
  }

  // Must stay above home_, which is initialised from it: members are initialised in the order they
  // are declared.
  util::testutil::TempDir homeDir_{"qel-config-test"};
  std::string home_ = homeDir_.Path();
  std::map<std::string, std::string> vars_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::vector<std::string> logFiles_;
  std::vector<std::string> logLines_;
  bool ipv6_ = true;
};

// Masks off the file type bits so that the result compares directly with 0700 or 0600. If stat
// fails, the expectation is recorded and the zeroed struct gives 0, so the comparison fails as
// well.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(LoadConfigTest, FirstStartCreatesSampleFileAndUsesDefaults) {
  auto cfg = mustLoad({});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(modeOf(appDir()), 0700u);
  EXPECT_EQ(modeOf(confPath()), 0600u);
  EXPECT_EQ(util::testutil::readWholeFile(confPath()), sampleConfig);
  EXPECT_THAT(std::string(sampleConfig), ::testing::StartsWith("[Application Options]\n"));

  const Flags& f = *cfg->Flags;
  // The data folder is the application folder plus the network's name, and the logs lie below it,
  // while qel.conf stays in the application folder itself.
  EXPECT_EQ(f.AppDir, appDir() + "/qel-mainnet");
  EXPECT_EQ(f.LogDir, appDir() + "/qel-mainnet/logs");
  EXPECT_THAT(logFiles_, ElementsAre(appDir() + "/qel-mainnet/logs/qel.log",
                                     appDir() + "/qel-mainnet/logs/qel_err.log"));
  EXPECT_EQ(cfg->NetParams().Name, "qel-mainnet");
  EXPECT_THAT(f.Listeners, ElementsAre(":17111"));
  EXPECT_THAT(f.RPCListeners, ElementsAre("127.0.0.1:17110", "[::1]:17110"));
  // One whole coin is 100000000 of these units, so the default fee of 0.00001 comes to 1000.
  EXPECT_EQ(cfg->MinRelayTxFee.Teph(), 1000u);
  EXPECT_EQ(f.BanDuration, std::chrono::hours(24));
  EXPECT_EQ(f.TargetOutboundPeers, 8);
  EXPECT_EQ(f.MaxInboundPeers, 117);
  EXPECT_EQ(f.RPCMaxClients, 128);
  EXPECT_EQ(f.BlockMaxMass, 10000000u);
  EXPECT_EQ(f.ProtocolVersion, 5u);
  // The path is filled in although no option was given. That the load succeeds shows that a
  // default path does not count as asking for TLS.
  EXPECT_EQ(f.RPCCert, appDir() + "/rpc.cert");
  EXPECT_TRUE(cfg->Whitelists.empty());
  EXPECT_TRUE(cfg->Dial);
  EXPECT_TRUE(cfg->Lookup);
  EXPECT_TRUE(out_.str().empty());
  EXPECT_TRUE(err_.str().empty());
}

TEST_F(LoadConfigTest, RPCDefaultsToIPv4LoopbackWithoutIPv6) {
  // Read through the hasIPv6Loopback callback during the load, so it has to be set first. The
  // "[::1]" listener then drops out and the IPv4 one remains.
  ipv6_ = false;
  auto cfg = mustLoad({"--testnet"});
  ASSERT_TRUE(cfg);
  EXPECT_THAT(cfg->Flags->RPCListeners, ElementsAre("127.0.0.1:16210"));
  EXPECT_THAT(cfg->Flags->Listeners, ElementsAre(":16211"));
  EXPECT_EQ(cfg->Flags->AppDir, appDir() + "/velta-testnet-10");
}

TEST_F(LoadConfigTest, SimnetReadsNoDefaultConfigFile) {
  // Makes the application folder exist beforehand, so that the missing qel.conf below is due to
  // simnet and not to a missing folder.
  writeConfig(appDir() + "/other/keep", "");
  ASSERT_TRUE(mustLoad({"--simnet"}));
  EXPECT_FALSE(fs::exists(confPath()));
  // Even a broken default file is not looked at on simnet.
  writeConfig(confPath(), "bogus\n");
  ASSERT_TRUE(mustLoad({"--simnet"}));

  const std::string other = home_ + "/elsewhere/simnet.conf";
  // A file named explicitly is used on simnet too: it is created from the sample when missing, and
  // its settings count once it is rewritten below.
  auto cfg = mustLoad({"--simnet", "--configfile=" + other});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(util::testutil::readWholeFile(other), sampleConfig);
  writeConfig(other, "[Application Options]\noutpeers=3\n");
  cfg = mustLoad({"--simnet", "-C", other});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Flags->TargetOutboundPeers, 3);
}

TEST_F(LoadConfigTest, CommandLineWinsOverFileAndReplacesItsLists) {
  writeConfig(confPath(),
              "[Application Options]\n"
              "outpeers=3\n"
              "maxinpeers=50\n"
              "listen=10.0.0.1\n"
              "listen=10.0.0.2:5000\n"
              "uacomment=from-file\n"
              "[Service Options]\n"
              "service=install\n");
  auto cfg = mustLoad({});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Flags->TargetOutboundPeers, 3);
  EXPECT_THAT(cfg->Flags->Listeners, ElementsAre("10.0.0.1:17111", "10.0.0.2:5000"));
  EXPECT_EQ(cfg->Flags->ServiceOptions.ServiceCommand, "install");

  cfg = mustLoad({"--outpeers=5", "--listen", "10.0.0.9", "--listen=10.0.0.9:17111",
                  "--uacomment=a", "--uacomment=b"});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Flags->TargetOutboundPeers, 5);
  EXPECT_EQ(cfg->Flags->MaxInboundPeers, 50);
  EXPECT_THAT(cfg->Flags->Listeners, ElementsAre("10.0.0.9:17111"));
  EXPECT_THAT(cfg->Flags->UserAgentComments, ElementsAre("a", "b"));
}

TEST_F(LoadConfigTest, ConnectTurnsOffSeedingAndOutboundTarget) {
  // Naming fixed peers sets the outbound target to 0 and turns DNS seeding off, yet the node goes
  // on listening on its default port.
  auto cfg = mustLoad({"--connect", "10.0.0.1"});
  ASSERT_TRUE(cfg);
  EXPECT_THAT(cfg->Flags->ConnectPeers, ElementsAre("10.0.0.1:17111"));
  EXPECT_TRUE(cfg->Flags->DisableDNSSeed);
  EXPECT_EQ(cfg->Flags->TargetOutboundPeers, 0);
  EXPECT_THAT(cfg->Flags->Listeners, ElementsAre(":17111"));
}

TEST_F(LoadConfigTest, NoListenAndNoRPCLeaveNoListeners) {
  // --nolisten wins over an explicit --listen. With --norpc the default loopback listeners are not
  // filled in either, and that is the one thing logged.
  auto cfg = mustLoad({"--nolisten", "--listen=1.2.3.4", "--norpc"});
  ASSERT_TRUE(cfg);
  EXPECT_THAT(cfg->Flags->Listeners, IsEmpty());
  EXPECT_THAT(cfg->Flags->RPCListeners, IsEmpty());
  EXPECT_THAT(logLines_, ElementsAre("RPC service is disabled"));
}

TEST_F(LoadConfigTest, AddressesAreNormalisedWithoutDuplicates) {
  auto cfg = mustLoad({"--rpclisten=0.0.0.0", "--rpclisten=0.0.0.0:17110", "--addpeer=::1",
                       "--addpeer=[::1]:17111", "--listen=:17111"});
  ASSERT_TRUE(cfg);
  EXPECT_THAT(cfg->Flags->RPCListeners, ElementsAre("0.0.0.0:17110"));
  EXPECT_THAT(cfg->Flags->AddPeers, ElementsAre("[::1]:17111"));
  EXPECT_THAT(cfg->Flags->Listeners, ElementsAre(":17111"));

  // The missing bracket makes the text look like a host without a port, so it is wrapped in
  // brackets and given 17111 before the address check fails. That is why the message shows
  // "[[::1]:17111". This error is returned without being written to standard error.
  auto bad = load({"--listen=[::1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "address [[::1]:17111: unexpected '[' in address");
  EXPECT_TRUE(err_.str().empty());
}

TEST_F(LoadConfigTest, AcceptedValues) {
  // Several values sit exactly on their lower limits: 1s, a block mass of 1000 and 0 concurrent
  // requests. What follows "--" is not read as an option, so "--bogus" causes no error and lands
  // in remainingArgs.
  auto cfg = mustLoad({"--profile=6061", "--banduration=1s", "--whitelist=192.168.1.7/24",
                       "--whitelist=::1", "--whitelist=::ffff:10.1.2.3", "--minrelaytxfee=0.5",
                       "--blockmaxmass=1000", "--rpcmaxconcurrentreqs=0", "--", "--bogus"});
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->Whitelists.size(), 3u);
  // Host bits are cleared, so .7/24 becomes .0/24. A single address gets the full prefix of its
  // family, and an IPv4 address written in IPv6 form counts as IPv4, hence /32 and not /128.
  EXPECT_EQ(cfg->Whitelists[0].String(), "192.168.1.0/24");
  EXPECT_EQ(cfg->Whitelists[1].String(), "::1/128");
  EXPECT_EQ(cfg->Whitelists[2].String(), "10.1.2.3/32");
  EXPECT_EQ(cfg->MinRelayTxFee.Teph(), 50000000u);
  EXPECT_EQ(cfg->Flags->BanDuration, std::chrono::seconds(1));
  EXPECT_THAT(cfg->Flags->remainingArgs, ElementsAre("--bogus"));
}

// Every check that writes its message and the usage line to standard error.
TEST_F(LoadConfigTest, ReportedErrors) {
  const std::string kUsage = "Use veltad -h to show usage\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // These values pass the option parser and fail in the checks after it. For the fee, the
  // bracketed number is the converted amount: 0.000000004 times 100000000 is 0.4, which rounds to
  // 0, and -1 gives -100000000. The block mass rows lie just outside the limits, at 999 and
  // 10000001, and the largest uint64 shows that the value is printed unsigned.
  const std::vector<Case> cases = {
      {{"--relaynonstd", "--rejectnonstd"},
       "loadConfig: rejectnonstd and relaynonstd cannot be used together -- choose only one"},
      {{"--rpccert=/x/rpc.cert"},
       "loadConfig: The rpccert and rpckey options are not supported: the RPC server does not "
       "use TLS"},
      {{"--rpckey=/x/rpc.key"},
       "loadConfig: The rpccert and rpckey options are not supported: the RPC server does not "
       "use TLS"},
      {{"--loglevel=loud"}, "loadConfig: 'loud' Isn't a valid log level"},
      {{"--loglevel=NOPE=debug"},
       "loadConfig: The specified subsystem [NOPE] is invalid -- supported subsytems " +
           [] {
             // Joins the logger's own list, so the expected text follows when a subsystem is
             // added.
             std::string tags;
             for (const auto& t : logger::SupportedSubsystems())
               tags += (tags.empty() ? "" : ", ") + t;
             return tags;
           }()},
      {{"--profile=80"}, "loadConfig: The profile port must be between 1024 and 65535"},
      {{"--profile=abc"}, "loadConfig: The profile port must be between 1024 and 65535"},
      {{"--profile=65536"}, "loadConfig: The profile port must be between 1024 and 65535"},
      {{"--banduration=500ms"},
       "loadConfig: The banduration option may not be less than 1s -- parsed [500ms]"},
      {{"--banduration=-1h"},
       "loadConfig: The banduration option may not be less than 1s -- parsed [-1h0m0s]"},
      {{"--whitelist=::1", "--whitelist=foo"},
       "loadConfig: The whitelist value of 'foo' is invalid"},
      {{"--whitelist=10.0.0.0/33"}, "loadConfig: The whitelist value of '10.0.0.0/33' is invalid"},
      {{"--addpeer=10.0.0.1", "--connect=10.0.0.2"},
       "loadConfig: the --addpeer and --connect options can not be mixed"},
      {{"--rpcmaxconcurrentreqs=-1"},
       "loadConfig: The rpcmaxwebsocketconcurrentrequests option may not be less than 0 -- "
       "parsed [-1]"},
      {{"--minrelaytxfee=0"},
       "loadConfig: The minrelaytxfee option must be greater than 0 -- parsed [0]"},
      {{"--minrelaytxfee=-0"},
       "loadConfig: The minrelaytxfee option must be greater than 0 -- parsed [0]"},
      {{"--minrelaytxfee=-1"},
       "loadConfig: The minrelaytxfee option must be greater than 0 -- parsed [-100000000]"},
      {{"--minrelaytxfee=0.000000004"},
       "loadConfig: The minrelaytxfee option must be greater than 0 -- parsed [0]"},
      {{"--minrelaytxfee=nan"}, "loadConfig: invalid minrelaytxfee: invalid velta amount"},
      {{"--minrelaytxfee=1e300"}, "loadConfig: invalid minrelaytxfee: invalid velta amount"},
      {{"--blockmaxmass=999"},
       "loadConfig: The blockmaxmass option must be in between 1000 and 10000000 -- parsed [999]"},
      {{"--blockmaxmass=10000001"},
       "loadConfig: The blockmaxmass option must be in between 1000 and 10000000 -- parsed "
       "[10000001]"},
      {{"--blockmaxmass=18446744073709551615"},
       "loadConfig: The blockmaxmass option must be in between 1000 and 10000000 -- parsed "
       "[18446744073709551615]"},
      {{"--outpeers=-1"}, "loadConfig: The outpeers option may not be less than 0 -- parsed [-1]"},
      // --connect would make the target 0; the negative value is refused anyway.
      {{"--connect=10.0.0.1", "--outpeers=-3"},
       "loadConfig: The outpeers option may not be less than 0 -- parsed [-3]"},
      {{"--maxinpeers=-2147483648"},
       "loadConfig: The maxinpeers option may not be less than 0 -- parsed [-2147483648]"},
      {{"--rpcmaxclients=-5"},
       "loadConfig: The rpcmaxclients option may not be less than 0 -- parsed [-5]"},
      {{"--rpcmaxwebsockets=-1"},
       "loadConfig: The rpcmaxwebsockets option may not be less than 0 -- parsed [-1]"},
      {{"--uacomment=ok", "--uacomment=a(b"},
       "loadConfig: The following characters must not appear in user agent comments: '/', ':', "
       "'(', ')'"},
      {{"--proxy=127.0.0.1"},
       "loadConfig: Proxy address '127.0.0.1' is invalid: address 127.0.0.1: missing port in "
       "address"},
  };
  // The cases share one home folder, so a file left there by one load is still present for the
  // next. `message` is what the error returns; standard error gets the same text followed by the
  // usage line.
  for (const auto& c : cases) {
    auto result = load(c.args);
    ASSERT_FALSE(result) << c.args[0];
    EXPECT_EQ(result.error().Message(), c.message) << c.args[0];
    EXPECT_EQ(err_.str(), c.message + "\n" + kUsage) << c.args[0];
  }
}

TEST_F(LoadConfigTest, ProxyPasswordIsNeverShown) {
  // The proxy address has no port, so the load fails while a password is set. Neither the returned
  // error nor the output may repeat it.
  auto result = load({"--proxy=nohostport", "--proxyuser=u", "--proxypass=s3cret"});
  ASSERT_THAT(result,
              util::testutil::ErrorText("loadConfig: Proxy address 'nohostport' is invalid: "
                                        "address nohostport: missing port in address"));
  EXPECT_THAT(err_.str(), Not(HasSubstr("s3cret")));
  // The help lists default values, which makes it another place where a password could appear. The
  // option's description must still be there, to show that the option is hidden in value and not
  // left out.
  auto help = load({"--proxypass=s3cret", "-h"});
  ASSERT_FALSE(help);
  EXPECT_THAT(help.error().Message(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(help.error().Message(), HasSubstr("Password for proxy server"));

  auto cfg = mustLoad({"--proxy=127.0.0.1:9050", "--proxyuser=u", "--proxypass=s3cret"});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Flags->ProxyPass, "s3cret");
}

TEST_F(LoadConfigTest, HelpIsReturnedAsTheUsage) {
  for (const auto& arg : {"-h", "--help"}) {
    // The bad number stands before the help switch, so an implementation that converted values in
    // reading order would fail here.
    auto result = load({"--outpeers=abc", arg});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrHelp()));
    const std::string& text = result.error().Message();
    EXPECT_THAT(text, HasSubstr("Application Options"));
    EXPECT_THAT(text, HasSubstr("Service Options"));
    EXPECT_THAT(text, HasSubstr("-C,--configfile"));
    EXPECT_THAT(text, HasSubstr("--override-dag-params-file"));
    EXPECT_THAT(text, HasSubstr("Disable listening for incoming connections\n"));
    // Options put into the empty group are left out of the usage; HiddenOptionsWork checks that
    // they still parse.
    EXPECT_THAT(text, Not(HasSubstr("allow-submit-block-when-not-synced")));
    EXPECT_THAT(text, Not(HasSubstr("enable-sanity-check-pruning-utxo")));
    // The help request comes before the file, which is therefore not created.
    EXPECT_FALSE(fs::exists(confPath()));
  }
}

TEST_F(LoadConfigTest, HiddenOptionsWork) {
  auto cfg =
      mustLoad({"--allow-submit-block-when-not-synced", "--enable-sanity-check-pruning-utxo"});
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Flags->AllowSubmitBlockWhenNotSynced);
  EXPECT_TRUE(cfg->Flags->EnableSanityCheckPruningUTXOSet);
}

// What a bad value on the command line reads as: its option, why, and the
// value cut to a readable length with its control bytes escaped.
TEST_F(LoadConfigTest, CommandLineValueErrors) {
  struct Case {
    std::string arg;
    std::string error;  // after "Error parsing command line arguments: "
  };
  // "--outpeers=" never reaches parseNumber, so CLI11 words that error and uses the type name INT.
  // The thousand sevens are cut to 200 bytes. In the duration row the whole parse error is cut:
  // its opening words and quote take 18 bytes, so 182 of the 300 x's fit into 200, and 18 + 300 +
  // 1 for the closing quote gives 319.
  const std::vector<Case> cases = {
      {"--outpeers=abc", "invalid argument for flag `--outpeers' (expected an integer): abc"},
      {"--outpeers=", "--outpeers: 1 required INT missing"},
      {"--outpeers=2147483648",
       "invalid argument for flag `--outpeers' (out of range for int32): 2147483648"},
      {"--banthreshold=4294967296",
       "invalid argument for flag `--banthreshold' (out of range for uint32): 4294967296"},
      {"--banthreshold=-1",
       "invalid argument for flag `--banthreshold' (out of range for uint32): -1"},
      {"--banthreshold=-x",
       "invalid argument for flag `--banthreshold' (expected an unsigned integer): -x"},
      {"--maxorphantx=18446744073709551616",
       "invalid argument for flag `--maxorphantx' (out of range for uint64): "
       "18446744073709551616"},
      {"--minrelaytxfee=1e400",
       "invalid argument for flag `--minrelaytxfee' (out of range for float64): 1e400"},
      {"--minrelaytxfee=cheap",
       "invalid argument for flag `--minrelaytxfee' (expected a number): cheap"},
      {"--outpeers=1\x1b[2J\r",
       "invalid argument for flag `--outpeers' (expected an integer): "
       "1\\x1b[2J\\x0d"},
      {"--outpeers=" + std::string(1000, '7'),
       "invalid argument for flag `--outpeers' (out of range for int32): " + std::string(200, '7') +
           "... (1000 bytes)"},
      {"--banduration=" + std::string(300, 'x'),
       "invalid argument for flag `--banduration' (expected a duration): invalid duration \"" +
           std::string(182, 'x') + "... (319 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg.substr(0, 40));
    // --simnet keeps the default configuration file out of the load, so the error can come from
    // the command line alone.
    auto result = load({"--simnet", c.arg});
    ASSERT_FALSE(result);
    // The returned error has a prefix and the usage hint around the message, while standard error
    // gets just the bare message.
    EXPECT_EQ(result.error().Message(), "Error parsing command line arguments: " + c.error +
                                            "\n\nUse veltad -h to show usage");
    EXPECT_EQ(err_.str(), c.error + "\n");
  }
  // An unsigned value prints as unsigned where it is accepted.
  auto cfg = mustLoad({"--maxorphantx=18446744073709551615"});
  ASSERT_TRUE(cfg);
  // The largest uint64, one below the value refused in the table above.
  EXPECT_EQ(cfg->Flags->MaxOrphanTxs, 18446744073709551615u);
}

// The first pass must see every switch even past a bad value: the error is
// the command line's, and no configuration file of the wrong network is
// created or read first.
TEST_F(LoadConfigTest, BadValueOnTheCommandLineComesBeforeTheFile) {
  // The network switch comes after the bad value. If the first pass stopped at "abc", it would
  // miss --simnet and go on to the mainnet file.
  auto result = load({"--outpeers=abc", "--simnet"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "Error parsing command line arguments: invalid argument for flag `--outpeers' "
            "(expected an integer): abc\n\nUse veltad -h to show usage");
  EXPECT_FALSE(fs::exists(confPath()));
  // Not even the application folder may appear, so the command line has to be checked in full
  // before anything is written.
  EXPECT_FALSE(fs::exists(appDir()));

  // A broken default file does not hide it either.
  writeConfig(confPath(), "bogus\n");
  // Without --simnet the default file would be read, and its "bogus" line is an error too. The
  // command line's error has to be the one reported.
  result = load({"--outpeers=abc"});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(),
              ::testing::StartsWith("Error parsing command line arguments: "));

  // Help still wins over a bad value, and --version is answered once the
  // command line is sound.
  result = load({"--outpeers=abc", "--help"});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrHelp()));
  // The first pass skips the unknown name, sees -V and ends the load successfully, before a full
  // parse could refuse "--bogus".
  result = load({"--bogus", "-V"});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->exitNow);
}

TEST_F(LoadConfigTest, ConfigFileValueErrorsCarryTheirLine) {
  struct Case {
    std::string text;
    std::string error;  // between "Error parsing config file: " and the usage
  };
  const std::vector<Case> cases = {
      {"[Application Options]\n; comment\n\noutpeers=abc\n",
       "line 4: invalid argument for flag `--outpeers' (expected an integer): abc"},
      // An earlier bad value is not hidden by a later good one.
      {"outpeers=abc\noutpeers=3\n",
       "line 1: invalid argument for flag `--outpeers' (expected an integer): abc"},
      {"listen=a\nbanthreshold=4294967296\n",
       "line 2: invalid argument for flag `--banthreshold' (out of range for uint32): "
       "4294967296"},
      {"nolisten=1\nupnp=perhaps\n", "line 2: Could not convert: --upnp = perhaps"},
      {"\n" + std::string(300, 'n') + "=1\n",
       "line 2: unknown option: " + std::string(200, 'n') + "... (300 bytes)"},
      {"no\x1blisten=1\n", "line 1: unknown option: no\\x1blisten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    writeConfig(confPath(), c.text);
    auto result = load({});
    ASSERT_FALSE(result);
    const std::string& message = result.error().Message();
    // The middle of the message is pinned down together with its prefix, and the usage hint
    // separately at the end.
    EXPECT_THAT(message, ::testing::StartsWith("Error parsing config file: " + c.error));
    EXPECT_THAT(message, ::testing::EndsWith("\n\nUse veltad -h to show usage"));
  }

  // A byte-order mark before the first line is accepted.
  writeConfig(confPath(), "\xEF\xBB\xBF[Application Options]\noutpeers=3\n");
  auto cfg = mustLoad({});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Flags->TargetOutboundPeers, 3);
}

TEST_F(LoadConfigTest, ParseErrorsOfCommandLineAndFile) {
  auto result = load({"--bogus"});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(),
              ::testing::StartsWith("Error parsing command line arguments: "));
  EXPECT_THAT(result.error().Message(), HasSubstr("--bogus"));
  EXPECT_THAT(result.error().Message(), ::testing::EndsWith("\n\nUse veltad -h to show usage"));
  EXPECT_THAT(err_.str(), HasSubstr("--bogus"));

  // Standing after "=", the -1 is taken as the option's value and not as another switch. The
  // unsigned field then refuses it.
  result = load({"--maxorphantx=-1"});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(), HasSubstr("--maxorphantx"));

  writeConfig(confPath(), "[Application Options]\n; fine\nbogus=1\n");
  result = load({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "Error parsing config file: line 3: unknown option: bogus\n\nUse veltad -h to show "
            "usage");
  // A file that fails to parse stops the load before the logs are started.
  EXPECT_TRUE(logFiles_.empty());
}

TEST_F(LoadConfigTest, UnreadableConfigFileStopsStart) {
  // Something already exists at the path, so the failure comes from reading it and not from
  // creating a default file. The message has to name the path.
  fs::create_directories(confPath());  // a folder where the file should be
  auto result = load({});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(), ::testing::StartsWith("Error parsing config file: "));
  EXPECT_THAT(result.error().Message(), HasSubstr(confPath()));
}

TEST_F(LoadConfigTest, SymlinkedAppDirThatCannotBeCreated) {
  // The link points to a folder that does not exist, as with a disk that is not mounted. The
  // configuration file is placed directly in the home folder, so that creating it does not run
  // into the link first.
  fs::create_symlink(home_ + "/missing-mount", appDir());
  auto result = load({"--configfile=" + home_ + "/qel.conf"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "loadConfig: Failed to create home directory: is symlink " +
                                          appDir() + " -> " + home_ + "/missing-mount mounted?");
}

TEST_F(LoadConfigTest, NetworkErrorsComeBackAsTheyAre) {
  auto result = load({"--testnet", "--devnet"});
  ASSERT_FALSE(result);
  // An exact comparison: network errors get neither the "loadConfig: " prefix nor the usage hint
  // that other errors carry.
  EXPECT_EQ(result.error().Message(),
            "Multiple networks parameters (testnet, simnet, devnet, etc.) cannot be usedtogether. "
            "Please choose only one network");
  result = load({"--override-dag-params-file=/x.json"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "override-dag-params-file is allowed only when using devnet");
}

TEST_F(LoadConfigTest, VersionAndSubsystemListEndTheLoadBeforeLogging) {
  // The version is answered before a default configuration file is created, so asking for it
  // leaves nothing behind.
  auto result = load({"-V"});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->exitNow);
  EXPECT_EQ(out_.str(), "veltad version 0.0.1\n");
  EXPECT_FALSE(fs::exists(confPath()));

  result = load({"--loglevel=show"});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->exitNow);
  // The list is checked at both ends, so a subsystem added in the middle does not break the test.
  EXPECT_THAT(out_.str(), ::testing::StartsWith("Supported subsystems [ADXR BDAG "));
  EXPECT_THAT(out_.str(), ::testing::EndsWith(" UTIN]\n"));
  EXPECT_TRUE(logFiles_.empty());
}

TEST_F(LoadConfigTest, LogLevelOfOneSubsystem) {
  // Naming one subsystem leaves the others as they were: BDAG is still off, and does not get the
  // default "info". A bare level, as in the second load, reaches BDAG as well.
  ASSERT_TRUE(mustLoad({"--loglevel=PROT=debug"}));
  EXPECT_EQ(logger::RegisterSubSystem("PROT").Level(), logger::LevelDebug);
  EXPECT_EQ(logger::RegisterSubSystem("BDAG").Level(), logger::LevelOff);
  ASSERT_TRUE(mustLoad({"-d", "warn"}));
  EXPECT_EQ(logger::RegisterSubSystem("BDAG").Level(), logger::LevelWarn);
}

TEST_F(LoadConfigTest, PathsAreExpanded) {
  vars_["DATA"] = "/srv/qel";
  // "~" stands for the parent of the default application folder, which is home_ here. The
  // network's name is added to --appdir, but a log folder given explicitly is used as it is after
  // cleaning.
  auto cfg = mustLoad({"--appdir=~/data", "--logdir=${DATA}/logs/../log"});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Flags->AppDir, home_ + "/data/qel-mainnet");
  EXPECT_EQ(cfg->Flags->LogDir, "/srv/qel/log");

  // cleanAndExpandPath is called directly here, so the two members it needs are filled in and the
  // rest stay empty.
  LoadEnvironment env;
  env.defaultAppDir = "/home/u/.qel";
  env.getenv = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/u";
    return std::nullopt;
  };
  struct Case {
    const char* in;
    const char* out;
  };
  // An unset variable leaves "/a//b", which cleaning turns into "/a/b". "~" counts at the start
  // alone, and a "$" without a name or an unclosed "${" stays as text. Cleaning an empty path
  // gives ".".
  for (const Case& c : std::vector<Case>{{"~", "/home/u"},
                                         {"~/a/./b/", "/home/u/a/b"},
                                         {"$HOME/x", "/home/u/x"},
                                         {"${HOME}/x", "/home/u/x"},
                                         {"/a/$UNSET/b", "/a/b"},
                                         {"/a/~/b", "/a/~/b"},
                                         {"/cost$", "/cost$"},
                                         {"/a/${HOME", "/a/${HOME"},
                                         {"", "."}}) {
    EXPECT_EQ(cleanAndExpandPath(c.in, env), c.out) << c.in;
  }
}

// The real log start and process exits, in a child process.
TEST(LoadConfigProcessTest, VersionAndShowExitZeroBeforeAnyLogFile) {
  const util::testutil::TempDir homeDir("qel-config-child");
  const std::string home = homeDir.Path();
  // Gives the child the temporary home, so that it does not touch the real one.
  const std::vector<std::string> env = {"QEL_TEST_HOME=" + home};

  auto version = util::testutil::RunChild(QEL_CONFIG_TEST_HELPER, {"--version"}, env);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "config_test_helper version 0.0.1\n");

  auto show = util::testutil::RunChild(QEL_CONFIG_TEST_HELPER, {"--loglevel=show"}, env);
  EXPECT_EQ(show.exitCode, 0);
  EXPECT_THAT(show.out, HasSubstr(" CNFG "));
  // Has to come before the --norpc run below, which creates this folder.
  EXPECT_FALSE(fs::exists(home + "/.qel/qel-mainnet/logs"));

  // A full start with real log files; the RPC service is left off. It also leaves the
  // configuration file and the logs in place for the failing run after it.
  auto run = util::testutil::RunChild(QEL_CONFIG_TEST_HELPER, {"--norpc"}, env);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("loaded " + home + "/.qel/qel-mainnet\n"));
  EXPECT_TRUE(fs::exists(home + "/.qel/qel.conf"));
  EXPECT_TRUE(fs::exists(home + "/.qel/qel-mainnet/logs/qel.log"));
  EXPECT_TRUE(fs::exists(home + "/.qel/qel-mainnet/logs/qel_err.log"));

  // A failed check leaves the log files behind, its message in the log-free
  // standard error.
  auto failed = util::testutil::RunChild(QEL_CONFIG_TEST_HELPER, {"--profile=1"}, env);
  // An ordinary failure ends the child with 1, in contrast to the 0 of --version and
  // --loglevel=show. The usage line names the helper, since the name comes from the program's own
  // path.
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_THAT(failed.err,
              ::testing::StartsWith("loadConfig: The profile port must be between 1024 and 65535\n"
                                    "Use config_test_helper -h to show usage\n"));
  fs::remove_all(home);
}

}  // namespace
}  // namespace infrastructure::config
