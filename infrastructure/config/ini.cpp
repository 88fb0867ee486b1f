// The configuration file reader. CLI11's own INI reader does not fit: it
// ignores unknown keys and sections, splits values at commas and cuts them
// at ";", so the file is read here and its settings are handed to the same
// option table as the command line.

#include "infrastructure/config/ini.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>

#include "infrastructure/config/config.h"
#include "infrastructure/config/echo.h"

namespace infrastructure::config {

namespace {

using util::errors::Error;
using util::errors::Result;

constexpr std::string_view kBlanks = " \t\r\v\f";
constexpr const char* kAppSection = "Application Options";

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

Error lineError(int line, const char* what) {
  return Error::Newf(util::errors::SourceLocation::current(), "line %d: %s", line, what);
}

}  // namespace

Result<std::vector<iniItem>> parseINI(std::string_view text) {
  // Editors on Windows like to start a UTF-8 file with a byte-order mark.
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  if (text.substr(0, kBOM.size()) == kBOM) text.remove_prefix(kBOM.size());
  std::vector<iniItem> items;
  std::string section;
  int lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 2) {
        return lineError(lineNumber, "malformed section header");
      }
      section = std::string(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return lineError(lineNumber, "missing '=' in setting");
    iniItem item{section, std::string(trim(line.substr(0, eq))),
                 std::string(trim(line.substr(eq + 1))), lineNumber};
    if (item.name.empty()) return lineError(lineNumber, "empty option name");
    items.push_back(std::move(item));
  }
  return items;
}

std::string formatINI(const std::vector<iniItem>& items) {
  std::string out;
  const std::string* section = nullptr;
  for (const auto& item : items) {
    if (section == nullptr || *section != item.section) {
      out += "[" + item.section + "]\n";
      section = &item.section;
    }
    out += item.name + "=" + item.value + "\n";
  }
  return out;
}

Result<void> parseConfigFile(std::string_view text, Flags& flags, const std::string& programName) {
  QEL_ASSIGN_OR_RETURN(auto items, parseINI(text));
  auto parser = newConfigParser(flags, ParserBehaviour::kFull, programName);

  // Each setting goes to its option on its own, so that a bad value is
  // reported with its line, and so that an earlier bad value of a
  // single-valued option is not hidden by a later good one. A list collects
  // all its lines of the file and is then set once: the file replaces the
  // list's earlier values.
  struct pendingList {
    CLI::Option* opt;
    int firstLine;
    std::vector<std::string> values;
  };
  std::vector<pendingList> lists;
  const auto convert = [](CLI::Option* opt, int line, const auto& fill) -> Result<void> {
    try {
      opt->clear();
      fill();
      opt->run_callback();
    } catch (const CLI::Error& e) {
      return Error::Newf(util::errors::SourceLocation::current(), "line %d: %s", line,
                         echoValue(e.what(), kMessageEchoLimit));
    } catch (const std::exception& e) {
      return Error::Newf(util::errors::SourceLocation::current(), "line %d: %s", line,
                         echoValue(e.what(), kMessageEchoLimit));
    }
    return util::errors::Ok();
  };
  for (const auto& item : items) {
    CLI::Option* opt = parser->get_option_no_throw("--" + item.name);
    const bool known = opt != nullptr && !opt->check_lname("help") && opt->check_lname(item.name) &&
                       !opt->get_positional();
    // Options of the main groups (hidden ones included) belong to the
    // application section, which also takes lines before any header.
    std::string group = known ? opt->get_group() : std::string();
    if (group.empty()) group = kAppSection;
    std::string section = item.section.empty() ? std::string(kAppSection) : item.section;
    if (!known || section != group) {
      return Error::Newf(util::errors::SourceLocation::current(), "line %d: unknown option: %s",
                         item.line, echoValue(item.name));
    }
    if (opt->get_expected_min() == 0) {
      // A switch: name=1, name=0, name=true, ...
      QEL_RETURN_IF_ERROR(convert(
          opt, item.line, [&] { opt->add_result(opt->get_flag_value(item.name, item.value)); }));
    } else if (opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeLast) {
      QEL_RETURN_IF_ERROR(convert(opt, item.line, [&] { opt->add_result(item.value); }));
    } else {
      auto it = std::find_if(lists.begin(), lists.end(),
                             [&](const pendingList& l) { return l.opt == opt; });
      if (it == lists.end()) it = lists.insert(lists.end(), pendingList{opt, item.line, {}});
      it->values.push_back(item.value);
    }
  }
  for (auto& list : lists) {
    QEL_RETURN_IF_ERROR(
        convert(list.opt, list.firstLine, [&] { list.opt->add_result(std::move(list.values)); }));
  }
  return util::errors::Ok();
}

}  // namespace infrastructure::config
