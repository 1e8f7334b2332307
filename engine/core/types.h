// Basic value types shared by the table engine and the filter reader.
// This header depends on nothing but the standard library.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace engine {

// The failure type of the engine. what() is the message a user reads.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Data types of fields. The names are the ones users and scripts see
// (varnock-cli prints them), so they keep their "ft" spelling.
enum FieldType : uint8_t {
    ftUnknown,
    ftString,
    ftSmallint,
    ftInteger,
    ftWord,
    ftBoolean,
    ftFloat,
    ftCurrency,
    ftBCD,
    ftDate,
    ftTime,
    ftDateTime,
    ftBytes,
    ftVarBytes,
    ftAutoInc,
    ftBlob,
    ftMemo,
    ftGraphic,
    ftFmtMemo,
    ftParadoxOle,
    ftDBaseOle,
    ftTypedBinary,
    ftCursor,
};

const char* FieldTypeName(FieldType type);

// Broad classes of field types, as comparisons and conversions see them.
bool IsNumericType(FieldType type);   // smallint, integer, word, autoinc, float, currency, BCD
bool IsIntegerType(FieldType type);   // smallint, integer, word, autoinc
bool IsTemporalType(FieldType type);  // date, time, date-time
bool IsBinaryType(FieldType type);    // bytes, varbytes, blob, graphic, OLE, typed binary
bool IsBlobType(FieldType type);      // values kept outside the record: memo, blob, graphic, ...

// Day numbers: 1 = 0001-01-01 in the proleptic Gregorian calendar.
// Times: milliseconds since midnight. Date-times: day number * 86400000 + time.
constexpr int64_t kMsPerDay = 86400000;
int32_t DayNumber(int year, int month, int day);  // no range check
void CivilFromDayNumber(int32_t day, int& year, int& month, int& dayOfMonth);
bool ValidDate(int year, int month, int day);

// One field value, decoded. Text is UTF-8; Bytes is raw.
struct Value {
    enum Kind : uint8_t { Null, Bool, Int, Float, Text, Date, Time, DateTime, Bytes };
    Kind kind = Null;
    bool b = false;
    int64_t i = 0;  // Int; Date: day number; Time: ms; DateTime: ms (see above)
    double d = 0;   // Float
    std::string s;  // Text (UTF-8), Bytes; for a Float read from a field that
                    // stores decimal digits (N, F, BCD, currency), the number
                    // exactly as stored in neutral form ("-12.50",
                    // "1.234567890123460000"), or empty. Display and export
                    // use it so that no digit is lost or invented.

    bool IsNull() const { return kind == Null; }
    static Value MakeNull() { return {}; }
    static Value MakeBool(bool v) { Value r; r.kind = Bool; r.b = v; return r; }
    static Value MakeInt(int64_t v) { Value r; r.kind = Int; r.i = v; return r; }
    static Value MakeFloat(double v) { Value r; r.kind = Float; r.d = v; return r; }
    static Value MakeText(std::string v) { Value r; r.kind = Text; r.s = std::move(v); return r; }
    static Value MakeBytes(std::string v) { Value r; r.kind = Bytes; r.s = std::move(v); return r; }
    static Value MakeDate(int32_t day) { Value r; r.kind = Date; r.i = day; return r; }
    static Value MakeTime(int64_t ms) { Value r; r.kind = Time; r.i = ms; return r; }
    static Value MakeDateTime(int64_t ms) { Value r; r.kind = DateTime; r.i = ms; return r; }
    bool operator==(const Value& o) const;
};

// The user's regional settings, as far as reading and writing values goes.
// The GUI and the CLI fill this from QLocale::system(); the defaults are the
// Russian settings the program was first written for.
struct RegionalSettings {
    std::string DecimalSeparator = ",";      // one character, UTF-8
    std::string ShortDateFormat = "dd.MM.yyyy";  // Qt-style pattern: d, dd, M, MM, yy, yyyy
    std::string DateSeparator = ".";
    std::string TimeFormat = "HH:mm:ss";     // Qt-style pattern: H, HH, h, hh, m, mm, s, ss, zzz, AP, ap
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";

    static RegionalSettings Dot();  // full stop, M/d/yyyy, h:mm:ss AP (en_US-like)
};

// Conversions between text and values under regional settings. The Parse
// functions accept surrounding blanks and return false on anything else they
// cannot read; they never throw.
bool ParseInteger(std::string_view text, int64_t& out);  // decimal, optional sign
bool ParseFloat(std::string_view text, const RegionalSettings& rs, double& out);
bool ParseDate(std::string_view text, const RegionalSettings& rs, int32_t& day);
bool ParseTime(std::string_view text, const RegionalSettings& rs, int64_t& ms);
bool ParseDateTime(std::string_view text, const RegionalSettings& rs, int64_t& ms);
// True/False in any case, Yes/No, T/F, Y/N, and numbers (0 false, else true).
bool ParseBool(std::string_view text, bool& out);

std::string FormatFloat(double v, const RegionalSettings& rs, int decimals = -1);  // -1: shortest
// A number kept as its stored digits in neutral form ("-12.5", see Value::s)
// with the regional separator and at least minDecimals decimals; digits are
// never dropped or rounded.
std::string FormatStoredDecimal(std::string_view neutral, const RegionalSettings& rs, int minDecimals);
std::string FormatDate(int32_t day, const RegionalSettings& rs);
std::string FormatTime(int64_t ms, const RegionalSettings& rs);
std::string FormatDateTime(int64_t ms, const RegionalSettings& rs);

// ISO forms used by varnock-cli: YYYY-MM-DD, HH:MM:SS[.mmm], YYYY-MM-DDTHH:MM:SS[.mmm].
std::string IsoDate(int32_t day);
std::string IsoTime(int64_t ms);
std::string IsoDateTime(int64_t ms);
// And back: YYYY-MM-DD to a day number; HH:MM[:SS[.f{1,3}]] to milliseconds;
// a date, then T or a blank and a time, or the date alone. False for anything
// else, including dates that do not exist.
bool ParseIsoDate(std::string_view s, int32_t& day);
bool ParseIsoTime(std::string_view s, int64_t& ms);
bool ParseIsoDateTime(std::string_view s, int64_t& ms);

}  // namespace engine
