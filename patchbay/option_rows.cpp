/*
 * Turns one table of option rows into help text and into a reader for a single command-line
 * option, so both work from the same names. The reader first looks up the whole argument, or the
 * part before '=', then tries a two-character prefix for a short option. Both lookups split a
 * row's names afresh and compare whole names, so abbreviations don't match.
 */
#include "option_rows.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace pbcli {

namespace {

// The names of a row, split at ", ".
std::vector<std::string_view> row_names(const OptionRow &r)
{
    std::vector<std::string_view> out;
    std::string_view s = r.names;
    for (std::size_t at; (at = s.find(", ")) != std::string_view::npos; s.remove_prefix(at + 2))
        out.push_back(s.substr(0, at));
    out.push_back(s);
    return out;
}

const OptionRow *find_row(std::span<const OptionRow> table, std::string_view name)
{
    for (const OptionRow &r : table) {
        auto names = row_names(r);
        if (std::find(names.begin(), names.end(), name) != names.end()) return &r;
    }
    return nullptr;
}

}  // namespace

std::string options_help(const char *head, std::span<const OptionRow> table, std::size_t column)
{
    std::string out = head;
    for (const OptionRow &r : table) {
        if (!r.help) continue;
        std::string line = std::string("  ") + r.names;
        if (r.value) line += std::string(" ") + r.value;
        // With column 19, a 13-character line gets 6 spaces; an 18-character one gets 2, and its
        // text starts at 20.
        line.append(line.size() + 2 <= column ? column - line.size() : 2, ' ');
        for (const char *c = r.help; *c; c++) {
            line += *c;
            if (*c == '\n') line.append(column, ' ');
        }
        out += line + "\n";
    }
    return out;
}

const OptionRow *read_option(int argc, char **argv, int &i, std::span<const OptionRow> table,
                             std::string &name, std::string &value, std::string &err)
{
    const std::string a = argv[i];
    std::string given = a;
    bool inline_value = false;
    // Splits at the first '=' only: "--plugins=a=b" gives the value "a=b".
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
        given = a.substr(0, eq);
        value = a.substr(eq + 1);
        inline_value = true;
    }
    const OptionRow *row = find_row(table, given);
    if (!row && a.size() > 2 && a[0] == '-' && a[1] != '-') {
        // "-j4": a short option with its value attached.
        const OptionRow *r = find_row(table, a.substr(0, 2));
        if (r && r->value) {
            row = r;
            given = a.substr(0, 2);
            value = a.substr(2);
            inline_value = true;
        }
    }
    // A flag given as "--verbose=1" has a row but takes no value, so it ends here too.
    if (!row || (inline_value && !row->value)) {
        err = "unknown option " + a;
        return nullptr;
    }
    name = std::string(row_names(*row).back());
    if (row->value && !inline_value) {
        if (i + 1 >= argc) {
            err = given + " needs a value";
            return nullptr;
        }
        // The next argument is taken whatever it looks like, even with a leading '-'.
        value = argv[++i];
    }
    return row;
}

}  // namespace pbcli
