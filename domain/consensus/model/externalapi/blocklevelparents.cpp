/*
 * Compares parent lists with two different rules: hashes within a level may come in any order,
 * while the levels themselves must line up by index.
 */
#include "domain/consensus/model/externalapi/blocklevelparents.h"

#include <algorithm>

namespace domain::consensus::model::externalapi {

bool BlockLevelParents::Contains(const DomainHash& hash) const {
  return std::find(begin(), end(), hash) != end();
}

bool BlockLevelParents::Equal(const BlockLevelParents& other) const {
  if (size() != other.size()) return false;
  // For example, {A, B} equals {B, A}, as each hash is searched for in the whole other level.
  for (const auto& hash : *this) {
    if (!other.Contains(hash)) return false;
  }
  return true;
}

bool ParentsEqual(const std::vector<BlockLevelParents>& a,
                  const std::vector<BlockLevelParents>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].Equal(b[i])) return false;
  }
  return true;
}

std::vector<BlockLevelParents> CloneParents(const std::vector<BlockLevelParents>& parents) {
  return parents;
}

}  // namespace domain::consensus::model::externalapi
