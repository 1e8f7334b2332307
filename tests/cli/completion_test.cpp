// The bash completion offers what varnock-cli takes. It runs in a plain bash
// with the two helpers it needs from bash-completion stubbed, so that the
// test does not depend on that package.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "tests/cli/cli_util.h"

using clitest::Quote;

namespace {

// The words offered for the command line `line` (the cursor at its end).
std::string Offered(const std::string& line) {
    // Stubs stand in for bash-completion: _init_completion fills words, cword, cur and prev;
    // _filedir records its pattern as FILE:pattern; and complete does nothing. A trailing blank in
    // the line adds an empty word, so the cursor sits on a new word. The offers are sorted and
    // joined with blanks, so each answer ends in a blank. With no offers, printf still prints one
    // empty line, which gives " ".
    const std::string script =
        "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; cur=${words[cword]}; prev=${words[cword-1]}; }\n"
        "_filedir() { COMPREPLY=(FILE:$1); }\n"
        "complete() { :; }\n"
        "source " + Quote(std::string(VARNOCK_SOURCE_DIR) + "/resources/completion/varnock-cli") + "\n"
        "read -ra COMP_WORDS <<<\"$1\"\n"
        "[[ $1 == *' ' ]] && COMP_WORDS+=('')\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "_varnock_cli\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '\n";
    std::string out;
    // "completion" fills bash's $0, so the quoted line arrives as $1.
    EXPECT_EQ(testutil::RunCommand("bash -c " + Quote(script) + " completion " + Quote(line), &out), 0);
    return out;
}

}  // namespace

TEST(CliCompletion, OffersCommandsOptionsAndValues) {
    const std::pair<std::string, std::string> cases[] = {
        {"varnock-cli d", "delete dump "},
        {"varnock-cli --", "--help --version "},
        {"varnock-cli dump --", "--deleted --encoding --filter --help --index --order "},
        {"varnock-cli recall --", "--all --encoding --filter --help --index "},
        {"varnock-cli zap --y", "--yes "},
        {"varnock-cli check-index --i", "--index "},
        {"varnock-cli reindex --index ", "FILE:@(cdx|CDX|idx|IDX|mdx|MDX|ndx|NDX|ntx|NTX) "},
        {"varnock-cli delete --a", "--all "},
        {"varnock-cli update x.dbf --s", "--set "},
        {"varnock-cli export --format ", "csv jsonl postgresql sqlite "},
        {"varnock-cli export --if-exists r", "replace "},
        {"varnock-cli sql --format ", "csv jsonl table "},
        {"varnock-cli sql --", "--format --help "},
        {"varnock-cli count --encoding koi", "koi8-r koi8-u "},
        {"varnock-cli info ", "FILE:@(dbf|DBF|db|DB|txt|TXT) "},
        {"varnock-cli count --filter ", " "},  // free text: nothing offered
        {"varnock-cli index ", "create drop "},
        {"varnock-cli index create t.dbf --c", "--candidate "},
        {"varnock-cli index drop t.dbf --", "--encoding --file --help --index --tag "},
        {"varnock-cli index create t.dbf --file ", "FILE:@(cdx|CDX|idx|IDX|mdx|MDX|ndx|NDX|ntx|NTX) "},
        {"varnock-cli alter --dr", "--drop --drop-tags --dry-run "},
        {"varnock-cli alter --retype ", " "},
    };
    for (const auto& [line, expect] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(Offered(line), expect);
    }
}

TEST(CliCompletion, KnowsEveryCommandAndEveryOptionTheHelpNames) {
    clitest::CliRun help = clitest::Cli({"--help"});
    ASSERT_EQ(help.status, 0);
    // Commands are the first word of the lines indented by two blanks.
    std::set<std::string> commands, options;
    std::istringstream in(help.out);
    std::string line;
    while (std::getline(in, line)) {
        // A command line is indented by exactly two blanks, and its third character is neither a
        // blank nor a dash.
        if (line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ' && line[2] != '-')
            commands.insert(line.substr(2, line.find(' ', 2) - 2));
        for (size_t p = line.find("--"); p != std::string::npos; p = line.find("--", p + 2)) {
            // An option runs from "--" to the first character that ends it in the help text, such
            // as a blank, bracket, '=' or comma.
            size_t e = line.find_first_of(" ]|=):,;\"", p);
            options.insert(line.substr(p, e == std::string::npos ? std::string::npos : e - p));
        }
    }
    std::string offered = Offered("varnock-cli ");
    // Matching with the trailing blank makes sure a whole word was offered, not just the start of
    // a longer one.
    for (const std::string& c : commands) EXPECT_NE(offered.find(c + " "), std::string::npos) << c;
    std::string all;
    // The options are gathered from these commands and the global "--" offers. Every option the
    // help names must appear among them.
    for (const char* c : {"dump", "update", "delete", "export", "create", "import", "pack", "index create", "alter"}) all += Offered(std::string("varnock-cli ") + c + " --");
    all += Offered("varnock-cli --");
    for (const std::string& o : options) EXPECT_NE(all.find(o + " "), std::string::npos) << o;
}
