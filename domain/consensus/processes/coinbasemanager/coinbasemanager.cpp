/*
 * Computes block subsidies, builds the coinbase transaction a block must carry, and reads and
 * writes the binary coinbase payload. A coinbase pays the blocks its block merges: each rewarded
 * blue gets an output to the script in its own coinbase, and the red rewards are summed into one
 * output for the merging block's miner. The block's own subsidy is only declared in the payload,
 * and is paid when a later block merges it and reads that payload back. The manager keeps only
 * constant parameters and store pointers, so results depend on the stores and the StagingArea
 * passed in. ModifyCoinbasePayload shares the payload writer but needs no manager.
 */
#include "domain/consensus/processes/coinbasemanager/coinbasemanager.h"

#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "domain/consensus/database/database.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"

namespace domain::consensus::processes::coinbasemanager {

namespace ruleerrors = domain::consensus::ruleerrors;
using model::CoinbasePayloadData;
using model::DomainHash;
using model::ExpectedCoinbase;
using model::StagingArea;
using model::externalapi::BlockAcceptanceData;
using model::externalapi::DomainCoinbaseData;
using model::externalapi::DomainTransaction;
using model::externalapi::DomainTransactionOutput;
using model::externalapi::ScriptPublicKey;
using util::errors::Error;
using util::errors::Result;
using util::errors::SourceLocation;

namespace {

// floor(1,400,000,000 / 2^(m/12)) for m = 0 .. 365, computed in exact
// integer arithmetic. Persisted in every coinbase: never change an entry.
constexpr std::array<std::uint64_t, 366> kSubsidyByDeflationaryMonthTable = {
    1400000000, 1321424037, 1247258205, 1177254981, 1111180736, 1048814953, 989949493, 934387897,
    881944734,  832444980,  785723433,  741624166,  700000000,  660712018,  623629102, 588627490,
    555590368,  524407476,  494974746,  467193948,  440972367,  416222490,  392861716, 370812083,
    350000000,  330356009,  311814551,  294313745,  277795184,  262203738,  247487373, 233596974,
    220486183,  208111245,  196430858,  185406041,  175000000,  165178004,  155907275, 147156872,
    138897592,  131101869,  123743686,  116798487,  110243091,  104055622,  98215429,  92703020,
    87500000,   82589002,   77953637,   73578436,   69448796,   65550934,   61871843,  58399243,
    55121545,   52027811,   49107714,   46351510,   43750000,   41294501,   38976818,  36789218,
    34724398,   32775467,   30935921,   29199621,   27560772,   26013905,   24553857,  23175755,
    21875000,   20647250,   19488409,   18394609,   17362199,   16387733,   15467960,  14599810,
    13780386,   13006952,   12276928,   11587877,   10937500,   10323625,   9744204,   9197304,
    8681099,    8193866,    7733980,    7299905,    6890193,    6503476,    6138464,   5793938,
    5468750,    5161812,    4872102,    4598652,    4340549,    4096933,    3866990,   3649952,
    3445096,    3251738,    3069232,    2896969,    2734375,    2580906,    2436051,   2299326,
    2170274,    2048466,    1933495,    1824976,    1722548,    1625869,    1534616,   1448484,
    1367187,    1290453,    1218025,    1149663,    1085137,    1024233,    966747,    912488,
    861274,     812934,     767308,     724242,     683593,     645226,     609012,    574831,
    542568,     512116,     483373,     456244,     430637,     406467,     383654,    362121,
    341796,     322613,     304506,     287415,     271284,     256058,     241686,    228122,
    215318,     203233,     191827,     181060,     170898,     161306,     152253,    143707,
    135642,     128029,     120843,     114061,     107659,     101616,     95913,     90530,
    85449,      80653,      76126,      71853,      67821,      64014,      60421,     57030,
    53829,      50808,      47956,      45265,      42724,      40326,      38063,     35926,
    33910,      32007,      30210,      28515,      26914,      25404,      23978,     22632,
    21362,      20163,      19031,      17963,      16955,      16003,      15105,     14257,
    13457,      12702,      11989,      11316,      10681,      10081,      9515,      8981,
    8477,       8001,       7552,       7128,       6728,       6351,       5994,      5658,
    5340,       5040,       4757,       4490,       4238,       4000,       3776,      3564,
    3364,       3175,       2997,       2829,       2670,       2520,       2378,      2245,
    2119,       2000,       1888,       1782,       1682,       1587,       1498,      1414,
    1335,       1260,       1189,       1122,       1059,       1000,       944,       891,
    841,        793,        749,        707,        667,        630,        594,       561,
    529,        500,        472,        445,        420,        396,        374,       353,
    333,        315,        297,        280,        264,        250,        236,       222,
    210,        198,        187,        176,        166,        157,        148,       140,
    132,        125,        118,        111,        105,        99,         93,        88,
    83,         78,         74,         70,         66,         62,         59,        55,
    52,         49,         46,         44,         41,         39,         37,        35,
    33,         31,         29,         27,         26,         24,         23,        22,
    20,         19,         18,         17,         16,         15,         14,        13,
    13,         12,         11,         11,         10,         9,          9,         8,
    8,          7,          7,          6,          6,          6,          5,         5,
    5,          4,          4,          4,          4,          3,          3,         3,
    3,          3,          2,          2,          2,          2,          2,         2,
    2,          1,          1,          1,          1,          1,          1,         1,
    1,          1,          1,          1,          1,          0,
};

// The coinbase payload, integers little-endian (every block's coinbase
// carries it, so it binds every node):
//   blue score u64 | subsidy u64 | script version u16 | script length u8 L |
//   script (L bytes) | extra data (the rest)
constexpr std::size_t kBlueScoreOffset = 0;
// Follows the eight bytes of the blue score and ends at byte 15, the last byte that
// ModifyCoinbasePayload keeps.
constexpr std::size_t kSubsidyOffset = 8;
// Also the length of the prefix ModifyCoinbasePayload copies, so a field inserted before it would
// change what survives a rewrite.
constexpr std::size_t kVersionOffset = 16;
// One byte holds the length, so no script can exceed 255 bytes. The script starts right after it,
// at byte 19, which is CoinbasePayloadMinLength.
constexpr std::size_t kScriptLengthOffset = 18;

// Overwrites eight existing bytes and does not grow the vector, so the caller must size it to at
// least at + 8. The lowest byte goes first: 1,500,000,000 is 0x59682F00 and is written as 00 2F 68
// 59 00 00 00 00.
void putUint64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t getUint64(const std::vector<std::uint8_t>& in, std::size_t at) {
  std::uint64_t v = 0;
  // Each byte is widened to 64 bits before the shift; as a plain int it could not be shifted by 32
  // bits or more. The caller must have checked that at + 8 bytes exist.
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{in[at + i]} << (8 * i);
  return v;
}

// Shared by the writer, the reader and ModifyCoinbasePayload, so an overlong script gives the same
// rule error and text in all three.
Error scriptTooLong(std::uint8_t maxLength) {
  return ruleerrors::ErrBadCoinbasePayloadLen().Wrapf(
      SourceLocation::current(),
      "coinbase's payload script public key is longer than the max allowed length of %d",
      int{maxLength});
}

// Writes version, script length, script and extra data from byte 16 on.
// REQUIRES: payload holds exactly 19 + script + extra data bytes.
void writeCoinbaseData(std::vector<std::uint8_t>& payload, const DomainCoinbaseData& data) {
  const auto& script = data.ScriptPublicKey.Script;
  // The version goes low byte first: 0x0102 becomes 02 01.
  payload[kVersionOffset] = static_cast<std::uint8_t>(data.ScriptPublicKey.Version);
  payload[kVersionOffset + 1] = static_cast<std::uint8_t>(data.ScriptPublicKey.Version >> 8);
  // The cast loses nothing, because both callers have already rejected scripts longer than a limit
  // that itself fits in one byte.
  payload[kScriptLengthOffset] = static_cast<std::uint8_t>(script.size());
  std::copy(script.begin(), script.end(), payload.begin() + CoinbasePayloadMinLength);
  // The extra data has no length field of its own. It starts where the script ends and runs to the
  // end of the payload, which is why the payload must have exactly the right size.
  std::copy(
      data.ExtraData.begin(), data.ExtraData.end(),
      payload.begin() + static_cast<std::ptrdiff_t>(CoinbasePayloadMinLength + script.size()));
}

// A script of 4 bytes with 2 bytes of extra data gives 19 + 4 + 2 = 25.
std::size_t payloadLength(const DomainCoinbaseData& data) {
  return CoinbasePayloadMinLength + data.ScriptPublicKey.Script.size() + data.ExtraData.size();
}

Result<std::vector<std::uint8_t>> serializeCoinbasePayload(std::uint64_t blueScore,
                                                           const DomainCoinbaseData& data,
                                                           std::uint64_t subsidy,
                                                           std::uint8_t scriptMaxLength) {
  // Must come before writeCoinbaseData, which narrows the script length to one byte without a
  // check.
  if (data.ScriptPublicKey.Script.size() > scriptMaxLength) return scriptTooLong(scriptMaxLength);
  std::vector<std::uint8_t> payload(payloadLength(data));
  putUint64(payload, kBlueScoreOffset, blueScore);
  putUint64(payload, kSubsidyOffset, subsidy);
  writeCoinbaseData(payload, data);
  return payload;
}

// The checks go from the fixed part to the script limit to the script's actual bytes, and the
// first to fail names the error. Nothing is copied out until all three have passed.
Result<CoinbasePayloadData> deserializeCoinbasePayload(const std::vector<std::uint8_t>& payload,
                                                       std::uint8_t scriptMaxLength) {
  // Guards every fixed offset read below, including the length byte at 18.
  if (payload.size() < CoinbasePayloadMinLength) {
    return ruleerrors::ErrBadCoinbasePayloadLen().Wrapf(
        SourceLocation::current(), "coinbase payload is less than the minimum length of %d",
        CoinbasePayloadMinLength);
  }
  const std::uint8_t scriptLength = payload[kScriptLengthOffset];
  // Tested before the remaining size, so a length byte over the limit is reported as too long even
  // when the payload is also too short for it.
  if (scriptLength > scriptMaxLength) return scriptTooLong(scriptMaxLength);
  // A length byte of 10 needs at least 29 bytes; with 28 the script would run past the end.
  if (payload.size() < CoinbasePayloadMinLength + scriptLength) {
    return ruleerrors::ErrBadCoinbasePayloadLen().Wrapf(
        SourceLocation::current(),
        "coinbase payload doesn't have enough bytes to contain a script public key of %d bytes",
        int{scriptLength});
  }
  CoinbasePayloadData out;
  out.BlueScore = getUint64(payload, kBlueScoreOffset);
  out.Subsidy = getUint64(payload, kSubsidyOffset);
  auto data = std::make_shared<DomainCoinbaseData>();
  // Both bytes are promoted to int for the shift and the or, then narrowed to 16 bits: 02 01 gives
  // 0x0102.
  data->ScriptPublicKey.Version =
      static_cast<std::uint16_t>(payload[kVersionOffset] | (payload[kVersionOffset + 1] << 8));
  const auto scriptBegin = payload.begin() + CoinbasePayloadMinLength;
  const auto scriptEnd = scriptBegin + scriptLength;
  data->ScriptPublicKey.Script.assign(scriptBegin, scriptEnd);
  // Whatever follows the script is extra data, possibly nothing. Its size is not limited here.
  data->ExtraData.assign(scriptEnd, payload.end());
  out.CoinbaseData = std::move(data);
  return out;
}

// Implements the coinbase rules over stores it shares with its creator. All fields are const, so
// calls leave nothing behind in the manager itself.
class coinbaseManager final : public model::CoinbaseManager {
 public:
  coinbaseManager(const Config& config, std::shared_ptr<model::DBReader> databaseContext,
                  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
                  std::shared_ptr<model::AcceptanceDataStore> acceptanceDataStore,
                  std::shared_ptr<model::DAABlocksStore> daaBlocksStore,
                  std::shared_ptr<model::BlockStore> blockStore)
      : subsidyGenesisReward_(config.SubsidyGenesisReward),
        preDeflationaryPhaseBaseSubsidy_(config.PreDeflationaryPhaseBaseSubsidy),
        coinbasePayloadScriptPublicKeyMaxLength_(config.CoinbasePayloadScriptPublicKeyMaxLength),
        genesisHash_(config.GenesisHash),
        deflationaryPhaseDaaScore_(config.DeflationaryPhaseDaaScore),
        databaseContext_(std::move(databaseContext)),
        ghostdagDataStore_(std::move(ghostdagDataStore)),
        acceptanceDataStore_(std::move(acceptanceDataStore)),
        daaBlocksStore_(std::move(daaBlocksStore)),
        blockStore_(std::move(blockStore)) {
    // Checks the members, not the parameters, because the parameters have been moved from by now.
    // The methods dereference these pointers without testing them again.
    QEL_CHECK(databaseContext_ && ghostdagDataStore_ && acceptanceDataStore_ && daaBlocksStore_ &&
                  blockStore_,
              "coinbaseManager needs its database and stores");
  }

  // Three cases in order: the genesis, the fixed subsidy before the deflationary phase, and the
  // monthly table. A failed DAA score lookup is passed on unchanged.
  Result<std::uint64_t> CalcBlockSubsidy(StagingArea& stagingArea,
                                         const DomainHash& blockHash) override {
    // Tested first, so the genesis gets its reward without a DAA score lookup and whatever score
    // is stored for it.
    if (blockHash == genesisHash_) return subsidyGenesisReward_;
    QEL_ASSIGN_OR_RETURN(const std::uint64_t daaScore,
                         daaBlocksStore_->DAAScore(*databaseContext_, stagingArea, blockHash));
    // The comparison is strict: a score equal to deflationaryPhaseDaaScore_ already belongs to
    // month 0 of the table. It also keeps the subtraction below from wrapping around.
    if (daaScore < deflationaryPhaseDaaScore_) return preDeflationaryPhaseBaseSubsidy_;
    // Integer division, so a month's entry holds until the next month is complete: 2,629,799 units
    // into the phase is month 0, and 2,629,800 is month 1.
    const std::uint64_t month = (daaScore - deflationaryPhaseDaaScore_) / DAAScoreUnitsPerMonth;
    const std::size_t last = kSubsidyByDeflationaryMonthTable.size() - 1;
    // Months past the table stay on its last entry, which is 0, so the subsidy never comes back
    // and the index stays in range.
    return kSubsidyByDeflationaryMonthTable[month < last ? month : last];
  }

  // Collects the merge set, the acceptance entries and the DAA window, adds the blue outputs and
  // then the red one, and finally fills the payload. Every node must arrive at the same
  // transaction, so the order of the outputs is part of the result.
  Result<ExpectedCoinbase> ExpectedCoinbaseTransaction(
      StagingArea& stagingArea, const DomainHash& blockHash,
      const DomainCoinbaseData& coinbaseData) override {
    // A block of the pruning point's anticone has its GHOSTDAG data only as
    // trusted data.
    auto trusted = ghostdagDataStore_->Get(*databaseContext_, stagingArea, blockHash, true);
    model::externalapi::BlockGHOSTDAGDataPtr ghostdagData;
    if (trusted.has_value()) {
      ghostdagData = *trusted;
    } else if (database::IsNotFoundError(trusted.error())) {
      // Only a not-found answer leads to the ordinary record. If that is missing too, its
      // not-found error goes to the caller.
      QEL_ASSIGN_OR_RETURN(
          ghostdagData, ghostdagDataStore_->Get(*databaseContext_, stagingArea, blockHash, false));
    } else {
      // Another kind of failure does not show that the trusted record is absent, so falling back
      // could build a coinbase from the wrong GHOSTDAG data.
      return trusted.error();
    }

    QEL_ASSIGN_OR_RETURN(const auto acceptanceData,
                         acceptanceDataStore_->Get(*databaseContext_, stagingArea, blockHash));
    // Acceptance data follows the sorted merge set, where blues and reds
    // interleave, so a merged block's entry is found by its hash.
    std::unordered_map<DomainHash, const BlockAcceptanceData*> acceptanceByHash;
    for (const auto& entry : acceptanceData) {
      // A null entry is left out and so counts as missing later. If a hash appeared twice, emplace
      // would keep the first entry. The raw pointers stay valid because acceptanceData lives until
      // the method returns.
      if (entry) acceptanceByHash.emplace(entry->BlockHash, entry.get());
    }
    QEL_ASSIGN_OR_RETURN(const auto daaAddedBlocks, daaBlocksStore_->DAAAddedBlocks(
                                                        *databaseContext_, stagingArea, blockHash));
    // The DAA window is looked up once for each merged block, so it is turned into a set here.
    const std::unordered_set<DomainHash> daaAddedBlocksSet(daaAddedBlocks.begin(),
                                                           daaAddedBlocks.end());
    // Returns null for an unknown hash. calcMergedBlockReward turns that null into an error, so
    // the loops below need no test of their own.
    auto entryOf = [&](const DomainHash& hash) -> const BlockAcceptanceData* {
      auto it = acceptanceByHash.find(hash);
      return it == acceptanceByHash.end() ? nullptr : it->second;
    };

    auto tx = std::make_shared<DomainTransaction>();
    // Outputs follow the order of MergeSetBlues, not that of the acceptance data. Another order
    // would give a different transaction.
    for (const auto& blue : ghostdagData->MergeSetBlues()) {
      const BlockAcceptanceData* entry = entryOf(blue);
      QEL_ASSIGN_OR_RETURN(const std::uint64_t reward,
                           calcMergedBlockReward(stagingArea, blue, entry, daaAddedBlocksSet));
      // A block outside the window, or one with no subsidy and no accepted fees, gets no output at
      // all instead of an output of 0. Past this line entry cannot be null, because
      // calcMergedBlockReward fails on a null entry.
      if (reward == 0) continue;
      // The blue block is paid where its own coinbase asked to be paid.
      if (entry->TransactionAcceptanceData.empty() || !entry->TransactionAcceptanceData[0] ||
          !entry->TransactionAcceptanceData[0]->Transaction) {
        return Error::Newf(SourceLocation::current(),
                           "acceptance data of block %s has no coinbase transaction",
                           blue.String());
      }
      // The script comes from the coinbase in the acceptance entry, while the subsidy inside
      // reward was read from the stored block body.
      QEL_ASSIGN_OR_RETURN(const auto blueCoinbase,
                           ExtractCoinbaseDataBlueScoreAndSubsidy(
                               *entry->TransactionAcceptanceData[0]->Transaction));
      tx->Outputs.push_back({reward, blueCoinbase.CoinbaseData->ScriptPublicKey});
    }

    std::uint64_t totalRedReward = 0;
    // A red block's own script is not read. Its reward is added to a total that goes to the miner
    // of the merging block.
    for (const auto& red : ghostdagData->MergeSetReds()) {
      QEL_ASSIGN_OR_RETURN(
          const std::uint64_t reward,
          calcMergedBlockReward(stagingArea, red, entryOf(red), daaAddedBlocksSet));
      totalRedReward += reward;
    }
    // Kept last: a template modified for another miner rewrites the script
    // of its coinbase's last output when the coinbase pays a red reward.
    const bool hasRedReward = totalRedReward > 0;
    if (hasRedReward) tx->Outputs.push_back({totalRedReward, coinbaseData.ScriptPublicKey});

    // This is the subsidy of blockHash itself. It goes into the payload and is not part of any
    // output above.
    QEL_ASSIGN_OR_RETURN(const std::uint64_t subsidy, CalcBlockSubsidy(stagingArea, blockHash));
    // The miner's script length is checked only here, so an overlong script fails after the
    // rewards have been worked out.
    QEL_ASSIGN_OR_RETURN(tx->Payload,
                         serializeCoinbasePayload(ghostdagData->BlueScore(), coinbaseData, subsidy,
                                                  coinbasePayloadScriptPublicKeyMaxLength_));
    tx->Version = 0;
    tx->LockTime = 0;
    tx->SubnetworkID = utils::subnetworks::SubnetworkIDCoinbase;
    tx->Gas = 0;
    // HasRedReward tells the caller whether the last output pays the miner. Without a red reward
    // the last output, if there is one, belongs to a blue block.
    return ExpectedCoinbase{std::move(tx), hasRedReward};
  }

  // Reads nothing but the payload: the subnetwork ID is not looked at, so the caller must pass a
  // coinbase transaction.
  Result<CoinbasePayloadData> ExtractCoinbaseDataBlueScoreAndSubsidy(
      const DomainTransaction& coinbaseTx) override {
    return deserializeCoinbasePayload(coinbaseTx.Payload, coinbasePayloadScriptPublicKeyMaxLength_);
  }

 private:
  // The subsidy the merged block's own coinbase declared plus the fees of
  // its transactions that the merging block accepted; 0 outside the merging
  // block's DAA window.
  Result<std::uint64_t> calcMergedBlockReward(
      StagingArea& stagingArea, const DomainHash& blockHash, const BlockAcceptanceData* entry,
      const std::unordered_set<DomainHash>& daaAddedBlocksSet) {
    // Comes before the window test, so a missing entry is an error even for a block whose reward
    // would be 0.
    if (entry == nullptr || entry->BlockHash != blockHash) {
      // The stores disagree with each other: no rule of the block is broken.
      return Error::Newf(SourceLocation::current(),
                         "blockAcceptanceData.BlockHash is expected to be %s but got %s",
                         blockHash.String(), entry ? entry->BlockHash.String() : "none");
    }
    // Returns before the block is loaded, so a merged block outside the window does not need a
    // stored body.
    if (!daaAddedBlocksSet.contains(blockHash)) return std::uint64_t{0};

    QEL_ASSIGN_OR_RETURN(const auto block,
                         blockStore_->Block(*databaseContext_, stagingArea, blockHash));
    if (block->Transactions.empty() || !block->Transactions[0]) {
      return Error::Newf(SourceLocation::current(), "block %s has no coinbase transaction",
                         blockHash.String());
    }
    // The subsidy is taken as the merged block's coinbase declares it and is not worked out again
    // with CalcBlockSubsidy.
    QEL_ASSIGN_OR_RETURN(const auto coinbase,
                         ExtractCoinbaseDataBlueScoreAndSubsidy(*block->Transactions[0]));
    std::uint64_t totalFees = 0;
    for (const auto& txData : entry->TransactionAcceptanceData) {
      // Transactions the merging block rejected add nothing. With a declared subsidy of 1000,
      // accepted fees of 5 and 6 and a rejected fee, the reward is 1011.
      if (txData && txData->IsAccepted) totalFees += txData->Fee;
    }
    return coinbase.Subsidy + totalFees;
  }

  const std::uint64_t subsidyGenesisReward_;
  const std::uint64_t preDeflationaryPhaseBaseSubsidy_;
  // As an 8-bit value the limit can never exceed what the payload's length byte can express.
  const std::uint8_t coinbasePayloadScriptPublicKeyMaxLength_;
  const DomainHash genesisHash_;
  // The first DAA score paid by the table; scores below it get preDeflationaryPhaseBaseSubsidy_.
  const std::uint64_t deflationaryPhaseDaaScore_;
  const std::shared_ptr<model::DBReader> databaseContext_;
  // Holds a block's trusted record and its ordinary record apart; the last argument of Get chooses
  // between them.
  const std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore_;
  const std::shared_ptr<model::AcceptanceDataStore> acceptanceDataStore_;
  const std::shared_ptr<model::DAABlocksStore> daaBlocksStore_;
  const std::shared_ptr<model::BlockStore> blockStore_;
};

}  // namespace

// The span refers to a table with static storage, so it stays valid for the whole run. Its length
// is part of the type, so adding an entry means changing the signature too.
std::span<const std::uint64_t, 366> SubsidyByDeflationaryMonthTable() {
  return kSubsidyByDeflationaryMonthTable;
}

std::unique_ptr<model::CoinbaseManager> New(
    const Config& config, std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::AcceptanceDataStore> acceptanceDataStore,
    std::shared_ptr<model::DAABlocksStore> daaBlocksStore,
    std::shared_ptr<model::BlockStore> blockStore) {
  // The constructor copies the fields of config, so config need not outlive this call, while the
  // stores stay shared with the caller.
  return std::make_unique<coinbaseManager>(
      config, std::move(databaseContext), std::move(ghostdagDataStore),
      std::move(acceptanceDataStore), std::move(daaBlocksStore), std::move(blockStore));
}

Result<std::vector<std::uint8_t>> ModifyCoinbasePayload(std::vector<std::uint8_t> payload,
                                                        const DomainCoinbaseData& coinbaseData,
                                                        std::uint8_t scriptPublicKeyMaxLength) {
  // Has to precede writeCoinbaseData, which would otherwise cut the length down to its low byte.
  if (coinbaseData.ScriptPublicKey.Script.size() > scriptPublicKeyMaxLength) {
    return scriptTooLong(scriptPublicKeyMaxLength);
  }
  // Bytes 0 to 15 are kept, so a payload too short to hold them cannot be
  // one this module wrote.
  if (payload.size() < CoinbasePayloadMinLength) {
    return ruleerrors::ErrBadCoinbasePayloadLen().Wrapf(
        SourceLocation::current(), "coinbase payload is less than the minimum length of %d",
        CoinbasePayloadMinLength);
  }
  const std::size_t newLength = payloadLength(coinbaseData);
  // With an equal length the buffer is reused, even if script and extra data split it differently:
  // 20 + 3 and 10 + 13 bytes both give 42. No old byte survives, because writeCoinbaseData fills
  // everything from byte 16 on.
  if (payload.size() != newLength) {
    std::vector<std::uint8_t> resized(newLength);
    // Copies only the blue score and the subsidy. The rest of the new buffer is zero until the
    // writer fills it.
    std::copy(payload.begin(), payload.begin() + kVersionOffset, resized.begin());
    payload = std::move(resized);
  }
  writeCoinbaseData(payload, coinbaseData);
  return payload;
}

}  // namespace domain::consensus::processes::coinbasemanager
