// alter: a table's fields added, removed, renamed and retyped, its values
// converted; a dry run first, which reports what would be lost.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "cli/localesettings.h"
#include "engine/io/file.h"
#include "engine/table/alter.h"
#include "engine/table/driver.h"

namespace cli {

namespace {

// Throws engine::Error when the text cannot be written in full or flushed, so a full disk or a
// closed pipe ends the command as a failure.
void Write(std::FILE* to, const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), to) != text.size() || std::fflush(to) != 0)
        throw engine::Error("Cannot write the output");
}

// 1 gives "1 record"; 0 and every other count take the plural.
std::string Records(uint64_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

std::string Lines(const engine::AlterReport& report) {
    std::string text;
    for (const std::string& line : engine::DescribeAlterReport(report)) text += "  " + line + "\n";
    return text;
}

}  // namespace

int Alter(const AlterArgs& a) {
    engine::AlterOptions options;
    options.Regional = SystemRegionalSettings();
    options.Indexes = a.indexes;
    options.CodePage = a.codePage;
    options.DropTags = a.dropTags;
    engine::AlterPlan plan;
    {
        engine::OpenOptions open;
        open.Indexes = a.indexes;
        open.CodePage = a.codePage;
        auto driver = engine::OpenDriver(engine::DirOf(a.file) + "/", engine::BaseName(a.file), open);
        plan = engine::CurrentStructure(*driver);
    }
    engine::ApplyEdits(plan, a.edits);

    // The dry run is made every time. It feeds the --dry-run report, the refusal over index tags
    // and the question about lost values.
    const engine::AlterReport dry = engine::DryRunAlter(a.file, plan, options);
    if (a.dryRun) {
        std::string text = "would alter " + a.file + ": " + Records(dry.Records) + ", " +
                           std::to_string(plan.Fields.size()) + " fields; ";
        text += dry.Lossy() || !dry.DroppedTags.empty() ? "it would lose:\n" + Lines(dry) : "nothing would be lost\n";
        if (!dry.DroppedTags.empty() && !a.dropTags) text += "the index tags would go only with --drop-tags\n";
        Write(stdout, text + "nothing was written\n");
        return 0;
    }
    if (!dry.DroppedTags.empty() && !a.dropTags) {
        Write(stderr, Lines(dry));
        throw engine::Error("Cannot alter " + a.file + ": index tags name fields the alter changes; --drop-tags lets them go");
    }
    if (dry.Lossy() && !a.yes) {
        // Without a terminal on standard input nobody can answer, so a lossy alter needs --yes
        // there.
        if (!::isatty(STDIN_FILENO)) {
            Write(stderr, Lines(dry));
            throw engine::Error("Cannot alter " + a.file + ": values would be lost (listed above); --yes goes ahead");
        }
        Write(stderr, "Altering " + a.file + " loses:\n" + Lines(dry) + "Go ahead? [y/N] ");
        std::string answer;
        // End of input, or any answer but y, Y, yes or Yes, leaves the table as it was.
        if (!std::getline(std::cin, answer) || (answer != "y" && answer != "Y" && answer != "yes" && answer != "Yes"))
            throw engine::Error("Nothing was altered");
    }
    // AllowLoss follows the dry run: reaching here with a lossy plan means --yes was given or the
    // user agreed.
    options.AllowLoss = dry.Lossy();
    const engine::AlterReport done = engine::AlterTable(a.file, plan, options);
    std::string text = "altered " + a.file + ": " + Records(done.Records) + ", " + std::to_string(plan.Fields.size()) +
                       " fields\n" + Lines(done);
    Write(stdout, text);
    return 0;
}

}  // namespace cli
