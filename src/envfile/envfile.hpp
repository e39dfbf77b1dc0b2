// Completes the process environment from the ".env" file of the working
// directory.
//
// The file is a list of KEY=VALUE statements (":" also separates), one per
// line, with "#" comments, an optional "export " prefix, single-quoted values
// taken literally, double-quoted values with backslash escapes, and $NAME /
// ${NAME} references to keys defined earlier in the same file. The process
// environment always wins: a variable that is already present, even with an
// empty value, is never replaced from the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace envfile {

// Entries is the parsed file: one entry per distinct key, in the order the keys
// first appear; a later statement with the same key replaces the value in
// place. May hold the empty key (a last line without a separator), which is
// never set.
using Entries = std::vector<std::pair<std::string, std::string>>;

// ParseEnvText parses the whole text of an environment file, exactly as read
// from disk (carriage return + line feed pairs are normalised here). It gives
// nothing when the text is malformed; partial results are never given.
std::optional<Entries> ParseEnvText(std::string_view text);

// applyEnvEntries sets every entry whose name is not present in the process
// environment at the time of the call (present: the text before the first "="
// of an environ entry, whatever the value). Entries the environment cannot
// hold, the empty key and values with a NUL byte, are skipped silently.
void applyEnvEntries(const Entries& entries);

// LoadEnvFile reads ".env" from the current working directory, parses it
// whole and then applies it. It returns false, having set nothing, when the
// file cannot be opened or read or does not parse.
bool LoadEnvFile();

}  // namespace envfile
