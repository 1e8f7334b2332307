/*
 * Picks the driver that opens a table from its file name's extension, and names where a code page
 * came from. It also gives the base TableDriver operations, each of which throws an Error saying
 * the format lacks that operation.
 */
#include "engine/table/driver.h"
#include "engine/io/file.h"

namespace engine {

std::unique_ptr<TableDriver> OpenDriver(const std::string& directory, const std::string& fileName,
                                        const OpenOptions& options) {
    if (fileName.empty()) throw Error("Table name is empty");
    // The two parts are joined unchanged; an empty directory means the
    // current folder.
    std::string path = directory + fileName;
    // The extension is compared in upper case, so ".dbf" and ".DBF" both take the dBASE/FoxPro
    // path.
    std::string ext = ToUpperAscii(ExtensionOf(fileName));
    if (ext == ".DBF") {
        // A .dbf with a companion .fpt or .cdx file beside it opens as FoxPro; one with neither
        // opens as dBASE.
        bool fox = !FindCompanion(path, ".fpt").empty() || !FindCompanion(path, ".cdx").empty();
        return OpenDbf(path, fox ? DbfFamily::FoxPro : DbfFamily::dBASE, options);
    }
    if (ext == ".TXT" || ext == ".CSV") return OpenTextTable(path, options);
    // Any other extension, including none at all, goes to the Paradox driver.
    return OpenParadox(path, options);
}

const char* CodePageSourceName(CodePageSource source) {
    switch (source) {
    case CodePageSource::Marked: return "marked";
    case CodePageSource::Guessed: return "guessed";
    case CodePageSource::CpgFile: return ".cpg";
    case CodePageSource::Chosen: return "chosen";
    case CodePageSource::Default: return "default";
    }
    // Reached only for a value outside the listed enumerators, and gives the same name as Default.
    return "default";
}

}  // namespace engine

namespace engine {

// Formats without deleted records: nothing to recall, pack or zap.
void TableDriver::Recall(uint32_t) { throw Error("Tables of this format have no deleted records to recall"); }
void TableDriver::Pack(Progress*) { throw Error("Only dBASE, FoxPro and Paradox tables can be packed"); }
// Every format that keeps these base bodies refuses structure changes, whatever the new path and
// change callback are.
void TableDriver::RewriteWhole(const std::string&, const std::function<void(Change&, File&, File*)>&) {
    throw Error("The structure of tables of this format cannot be changed yet");
}
void TableDriver::Zap() { throw Error("Only dBASE, FoxPro and Paradox tables can be zapped"); }
void TableDriver::CreateIndex(const IndexDefinition&, Progress*) {
    throw Error("Only dBASE and FoxPro tables can have index orders created here");
}
void TableDriver::DropIndex(const IndexDefinition&) {
    throw Error("Only dBASE and FoxPro tables can have index orders dropped here");
}

}  // namespace engine
