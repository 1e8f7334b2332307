#include "engine/core/types.h"

#include <cstdio>

namespace engine {

const char* FieldTypeName(FieldType type) {
    switch (type) {
    case ftUnknown: return "ftUnknown";
    case ftString: return "ftString";
    case ftSmallint: return "ftSmallint";
    case ftInteger: return "ftInteger";
    case ftWord: return "ftWord";
    case ftBoolean: return "ftBoolean";
    case ftFloat: return "ftFloat";
    case ftCurrency: return "ftCurrency";
    case ftBCD: return "ftBCD";
    case ftDate: return "ftDate";
    case ftTime: return "ftTime";
    case ftDateTime: return "ftDateTime";
    case ftBytes: return "ftBytes";
    case ftVarBytes: return "ftVarBytes";
    case ftAutoInc: return "ftAutoInc";
    case ftBlob: return "ftBlob";
    case ftMemo: return "ftMemo";
    case ftGraphic: return "ftGraphic";
    case ftFmtMemo: return "ftFmtMemo";
    case ftParadoxOle: return "ftParadoxOle";
    case ftDBaseOle: return "ftDBaseOle";
    case ftTypedBinary: return "ftTypedBinary";
    case ftCursor: return "ftCursor";
    }
    return "ftUnknown";
}

bool IsIntegerType(FieldType t) { return t == ftSmallint || t == ftInteger || t == ftWord || t == ftAutoInc; }
bool IsNumericType(FieldType t) { return IsIntegerType(t) || t == ftFloat || t == ftCurrency || t == ftBCD; }
bool IsTemporalType(FieldType t) { return t == ftDate || t == ftTime || t == ftDateTime; }
bool IsBinaryType(FieldType t) {
    return t == ftBytes || t == ftVarBytes || t == ftBlob || t == ftGraphic || t == ftParadoxOle || t == ftDBaseOle ||
           t == ftTypedBinary;
}
bool IsBlobType(FieldType t) {
    return t == ftBlob || t == ftMemo || t == ftGraphic || t == ftFmtMemo || t == ftParadoxOle || t == ftDBaseOle ||
           t == ftTypedBinary;
}

// Days from civil, after the well-known era-based algorithm; day 1 is 0001-01-01.
int32_t DayNumber(int year, int month, int day) {
    int64_t y = int64_t(year) - (month <= 2);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t mp = (month + 9) % 12;
    int64_t doy = (153 * mp + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t daysFrom0000_03_01 = era * 146097 + doe;
    // 0001-01-01 is 306 days after 0000-03-01.
    return int32_t(daysFrom0000_03_01 - 306 + 1);
}

void CivilFromDayNumber(int32_t dayNumber, int& year, int& month, int& dayOfMonth) {
    int64_t z = int64_t(dayNumber) - 1 + 306;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    dayOfMonth = int(doy - (153 * mp + 2) / 5 + 1);
    month = int(mp < 10 ? mp + 3 : mp - 9);
    year = int(y + (month <= 2));
}

bool ValidDate(int year, int month, int day) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int dim = days[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= dim;
}

bool Value::operator==(const Value& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
    case Null: return true;
    case Bool: return b == o.b;
    case Float: return d == o.d;
    case Text:
    case Bytes: return s == o.s;
    default: return i == o.i;
    }
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t k = pos; k < pos + n; ++k) {
        if (s[k] < '0' || s[k] > '9') return false;
        out = out * 10 + (s[k] - '0');
    }
    return true;
}

}  // namespace

bool ParseIsoDate(std::string_view s, int32_t& day) {
    int y, m, d;
    if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !Digits(s, 0, 4, y) || !Digits(s, 5, 2, m) ||
        !Digits(s, 8, 2, d) || y < 1 || !ValidDate(y, m, d))
        return false;
    day = DayNumber(y, m, d);
    return true;
}

bool ParseIsoTime(std::string_view s, int64_t& ms) {
    int h, m, sec = 0, frac = 0;
    if (s.size() < 5 || s[2] != ':' || !Digits(s, 0, 2, h) || !Digits(s, 3, 2, m)) return false;
    size_t i = 5;
    if (i < s.size()) {
        if (s[i] != ':' || !Digits(s, i + 1, 2, sec)) return false;
        i += 3;
        if (i < s.size()) {
            if (s[i] != '.') return false;
            size_t n = s.size() - i - 1;
            if (n < 1 || n > 3 || !Digits(s, i + 1, n, frac)) return false;
            for (size_t k = n; k < 3; ++k) frac *= 10;
        }
    }
    if (h > 23 || m > 59 || sec > 59) return false;
    ms = ((int64_t(h) * 60 + m) * 60 + sec) * 1000 + frac;
    return true;
}

bool ParseIsoDateTime(std::string_view s, int64_t& ms) {
    int32_t day;
    if (s.size() < 10 || !ParseIsoDate(s.substr(0, 10), day)) return false;
    int64_t t = 0;
    if (s.size() > 10 && ((s[10] != 'T' && s[10] != ' ') || !ParseIsoTime(s.substr(11), t))) return false;
    ms = int64_t(day) * kMsPerDay + t;
    return true;
}

std::string IsoDate(int32_t day) {
    int y, m, d;
    CivilFromDayNumber(day, y, m, d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return buf;
}

std::string IsoTime(int64_t ms) {
    if (ms < 0) ms = 0;
    int64_t s = ms / 1000, frac = ms % 1000;
    char buf[32];
    if (frac)
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", int(s / 3600), int(s / 60 % 60), int(s % 60), int(frac));
    else
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", int(s / 3600), int(s / 60 % 60), int(s % 60));
    return buf;
}

std::string IsoDateTime(int64_t ms) {
    int64_t day = ms / kMsPerDay, rest = ms % kMsPerDay;
    if (rest < 0) {
        rest += kMsPerDay;
        --day;
    }
    return IsoDate(int32_t(day)) + "T" + IsoTime(rest);
}

}  // namespace engine
