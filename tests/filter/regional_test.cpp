// Reading and writing numbers, dates and times under regional settings.
#include <gtest/gtest.h>

#include <clocale>

#include "engine/core/types.h"

using engine::RegionalSettings;

namespace {

RegionalSettings Ru() { return RegionalSettings{}; }  // ",", dd.MM.yyyy, HH:mm:ss
RegionalSettings Us() { return RegionalSettings::Dot(); }  // ".", M/d/yyyy, h:mm:ss AP
RegionalSettings De() {
    RegionalSettings rs;
    rs.ShortDateFormat = "dd.MM.yy";
    return rs;
}
// TimeFormat has no seconds, so the round trip below checks only whole minutes under these
// settings.
RegionalSettings Iso() {
    RegionalSettings rs;
    rs.DecimalSeparator = ".";
    rs.ShortDateFormat = "yyyy-MM-dd";
    rs.DateSeparator = "-";
    rs.TimeFormat = "HH:mm";
    return rs;
}
// A year-first format with blanks and a trailing dot. The date cases show that the blanks may be
// left out when parsing.
RegionalSettings Hu() {
    RegionalSettings rs;
    rs.ShortDateFormat = "yyyy. MM. dd.";
    rs.DateSeparator = ".";
    return rs;
}

// Day numbers count from 1 for 1 January of year 1, as the 0001.01.01 case shows.
int32_t Day(int y, int m, int d) { return engine::DayNumber(y, m, d); }
// Returns milliseconds since midnight; 1000LL keeps the sum 64-bit. For example, Ms(13, 30) is
// (13*60+30)*60*1000 = 48,600,000.
int64_t Ms(int h, int m, int s = 0, int ms = 0) { return ((h * 60 + m) * 60 + s) * 1000LL + ms; }

}  // namespace

// Integers may carry one sign and surrounding blanks, but no inner blank, point or exponent.
// INT64_MAX itself reads, while one more is refused instead of wrapping.
TEST(Regional, Integers) {
    struct C {
        const char* text;
        bool ok;
        int64_t v;
    } cases[] = {
        {"0", true, 0},      {"42", true, 42},   {"-42", true, -42},      {" 7 ", true, 7},
        {"+7", true, 7},     {"", false, 0},     {"-", false, 0},         {"1.0", false, 0},
        {"1e3", false, 0},   {"3O", false, 0},   {"+-1", false, 0},       {"12 3", false, 0},
        {"9223372036854775807", true, INT64_MAX}, {"9223372036854775808", false, 0},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.text);
        // Preset to a value that none of the accepted cases expect, so a parse that reports
        // success without writing fails.
        int64_t v = -1;
        EXPECT_EQ(engine::ParseInteger(c.text, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.v);
        }
    }
}

// Only the settings' separator counts as a decimal point. Either side of it may be empty, but not
// both, and E takes an optional sign. Infinities, NaN, hex and overflow such as 1E999 are refused.
TEST(Regional, FloatsUseOnlyTheSettingsSeparator) {
    struct C {
        const char* text;
        RegionalSettings rs;
        bool ok;
        double v;
    } cases[] = {
        {"9,99", Ru(), true, 9.99},     {"9.99", Ru(), false, 0},      {"9.99", Us(), true, 9.99},
        {"9,99", Us(), false, 0},       {"1E3", Ru(), true, 1000},     {"2,5E-1", Ru(), true, 0.25},
        {"2.5e+1", Us(), true, 25},     {"-0,5", Ru(), true, -0.5},    {",5", Ru(), true, 0.5},
        {"5,", Ru(), true, 5},          {" 12 ", Us(), true, 12},      {"+3", Us(), true, 3},
        {"1,2,3", Ru(), false, 0},      {"1E", Ru(), false, 0},        {"E3", Ru(), false, 0},
        {",", Ru(), false, 0},          {"", Ru(), false, 0},          {"1 000", Ru(), false, 0},
        {"inf", Us(), false, 0},        {"nan", Us(), false, 0},       {"1E999", Us(), false, 0},
        {"0x10", Us(), false, 0},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.text);
        double v = -1;
        EXPECT_EQ(engine::ParseFloat(c.text, c.rs, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.v);
        }
    }
}

// Day, month and year follow the short format. One-digit parts are fine and surrounding blanks are
// skipped, while ISO year-month-day reads under any of these settings. Calendar checks apply: 1900
// has no 29 February, but 2000 does. Under De, 29 reads as 2029 and 30 as 1930, and a three-digit
// year is refused.
TEST(Regional, DatesFollowTheShortFormat) {
    struct C {
        const char* text;
        RegionalSettings rs;
        bool ok;
        int32_t day;
    } cases[] = {
        {"01.02.1990", Ru(), true, Day(1990, 2, 1)},
        {"1.2.1990", Ru(), true, Day(1990, 2, 1)},
        {" 01.02.1990 ", Ru(), true, Day(1990, 2, 1)},
        {"29.02.2000", Ru(), true, Day(2000, 2, 29)},
        {"29.02.1900", Ru(), false, 0},
        {"31.04.2000", Ru(), false, 0},
        {"01.13.2000", Ru(), false, 0},
        {"01.02.90", Ru(), false, 0},  // yyyy: four-digit years only
        {"01/02/1990", Ru(), false, 0},
        {"01.02.1990x", Ru(), false, 0},
        {"01.02", Ru(), false, 0},
        {"1990-02-01", Ru(), true, Day(1990, 2, 1)},  // ISO in every locale
        {"2/1/1990", Us(), true, Day(1990, 2, 1)},
        {"02/01/1990", Us(), true, Day(1990, 2, 1)},
        {"13/1/1990", Us(), false, 0},
        {"01.02.90", De(), true, Day(1990, 2, 1)},
        {"01.02.29", De(), true, Day(2029, 2, 1)},
        {"01.02.30", De(), true, Day(1930, 2, 1)},
        {"01.02.1990", De(), true, Day(1990, 2, 1)},
        {"01.02.190", De(), false, 0},
        {"1990-02-01", Iso(), true, Day(1990, 2, 1)},
        {"1990-2-1", Iso(), true, Day(1990, 2, 1)},
        {"01-02-1990", Iso(), false, 0},
        {"1990. 02. 01.", Hu(), true, Day(1990, 2, 1)},
        {"1990.02.01", Hu(), true, Day(1990, 2, 1)},
        {"0001.01.01", Hu(), true, 1},
        {"00.01.0000", Ru(), false, 0},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t day = -1;
        EXPECT_EQ(engine::ParseDate(c.text, c.rs, day), c.ok);
        if (c.ok) {
            EXPECT_EQ(day, c.day);
        }
    }
}

// The plain H:mm form with optional seconds and fraction reads besides the locale's own format, as
// fr shows. Minutes need two digits, and the fraction may follow a point or a comma, so ',5' is
// 500 ms. An AM or PM suffix takes hours 1 to 12 only, with 12 AM as midnight and 12:30 PM as half
// past noon.
TEST(Regional, TimesOnThe24HourClockWithOptionalAmPm) {
    RegionalSettings fr;  // a locale whose own format is not H:mm
    fr.TimeFormat = "HH 'h' mm";
    struct C {
        const char* text;
        RegionalSettings rs;
        bool ok;
        int64_t ms;
    } cases[] = {
        {"9:05", Ru(), true, Ms(9, 5)},
        {"09:05:07", Ru(), true, Ms(9, 5, 7)},
        {"23:59:59.999", Ru(), true, Ms(23, 59, 59, 999)},
        {"23:59:59,5", Ru(), true, Ms(23, 59, 59, 500)},
        {"0:00", Ru(), true, 0},
        {"12:00 AM", Ru(), true, 0},
        {"12:30 PM", Ru(), true, Ms(12, 30)},
        {"1:30pm", Us(), true, Ms(13, 30)},
        {"1:30:15 PM", Us(), true, Ms(13, 30, 15)},
        {"11:59 am", Us(), true, Ms(11, 59)},
        {"24:00", Ru(), false, 0},
        {"9:60", Ru(), false, 0},
        {"9:5", Ru(), false, 0},
        {"13:00 PM", Us(), false, 0},
        {"0:30 AM", Us(), false, 0},
        {"9", Ru(), false, 0},
        {"", Ru(), false, 0},
        {"9:05 XM", Ru(), false, 0},
        {"14 h 30", fr, true, Ms(14, 30)},
        {"14:30", fr, true, Ms(14, 30)},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t ms = -1;
        EXPECT_EQ(engine::ParseTime(c.text, c.rs, ms), c.ok);
        if (c.ok) {
            EXPECT_EQ(ms, c.ms);
        }
    }
}

// A date time is its day number times kMsPerDay plus the milliseconds of the day. The time part is
// optional and follows a blank or a T. A text with nothing between the date and the time is
// refused.
TEST(Regional, DateTimesAreADateABlankAndATime) {
    const int64_t day = int64_t(Day(1990, 2, 1)) * engine::kMsPerDay;
    struct C {
        const char* text;
        RegionalSettings rs;
        bool ok;
        int64_t ms;
    } cases[] = {
        {"01.02.1990", Ru(), true, day},
        {"01.02.1990 13:30", Ru(), true, day + Ms(13, 30)},
        {"01.02.1990 13:30:05.250", Ru(), true, day + Ms(13, 30, 5, 250)},
        {"2/1/1990 1:30 PM", Us(), true, day + Ms(13, 30)},
        {"1990-02-01T13:30", Ru(), true, day + Ms(13, 30)},
        {"01.02.199013:30", Ru(), false, 0},
        {"01.02.1990 25:00", Ru(), false, 0},
        {"01.02.1990 x", Ru(), false, 0},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t ms = -1;
        EXPECT_EQ(engine::ParseDateTime(c.text, c.rs, ms), c.ok);
        if (c.ok) {
            EXPECT_EQ(ms, c.ms);
        }
    }
}

// Words are matched whole in any letter case, and short forms such as yes and N are taken. Numeric
// text is true unless zero, so 0.0 is false while -3 and 2,5 are true.
TEST(Regional, Booleans) {
    struct C {
        const char* text;
        bool ok;
        bool v;
    } cases[] = {
        {"True", true, true}, {"TRUE", true, true}, {"tRuE", true, true}, {"False", true, false},
        {"false", true, false}, {"0", true, false}, {"1", true, true}, {"-3", true, true},
        {"0.0", true, false}, {"2,5", true, true}, {"yes", true, true}, {"N", true, false},
        {"maybe", false, false}, {"", false, false}, {"Tru", false, false},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.text);
        bool v = !c.v;
        EXPECT_EQ(engine::ParseBool(c.text, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.v);
        }
    }
}

// Formatting follows the same settings: no sign on negative zero and an exponent form for very
// large values. An optional digit count is honoured, so 3 gives 2,500. Times use 12 hours without
// a leading zero, and milliseconds appear only when nonzero.
TEST(Regional, FormattingRoundTrips) {
    EXPECT_EQ(engine::FormatFloat(9.99, Ru()), "9,99");
    EXPECT_EQ(engine::FormatFloat(9.99, Us()), "9.99");
    EXPECT_EQ(engine::FormatFloat(2.5, Ru(), 3), "2,500");
    EXPECT_EQ(engine::FormatFloat(-0.0, Us()), "0");
    EXPECT_EQ(engine::FormatFloat(1e300, Us()), "1E+300");
    EXPECT_EQ(engine::FormatDate(Day(1990, 2, 1), Ru()), "01.02.1990");
    EXPECT_EQ(engine::FormatDate(Day(1990, 2, 1), Us()), "2/1/1990");
    EXPECT_EQ(engine::FormatDate(Day(2005, 12, 9), De()), "09.12.05");
    EXPECT_EQ(engine::FormatDate(Day(2005, 12, 9), Hu()), "2005. 12. 09.");
    EXPECT_EQ(engine::FormatTime(Ms(13, 5, 7), Ru()), "13:05:07");
    EXPECT_EQ(engine::FormatTime(Ms(13, 5, 7), Us()), "1:05:07 PM");
    EXPECT_EQ(engine::FormatTime(Ms(0, 5, 7), Us()), "12:05:07 AM");
    EXPECT_EQ(engine::FormatTime(Ms(13, 5, 7, 250), Ru()), "13:05:07.250");
    EXPECT_EQ(engine::FormatDateTime(int64_t(Day(1990, 2, 1)) * engine::kMsPerDay + Ms(9, 0), Ru()),
              "01.02.1990 09:00:00");

    // What is written reads back to the same value.
    for (RegionalSettings rs : {Ru(), Us(), De(), Iso(), Hu()}) {
        for (int32_t day : {Day(1, 1, 1), Day(1969, 12, 31), Day(2000, 2, 29), Day(2029, 7, 4), Day(9999, 12, 31)}) {
            // Under the two-digit format the loop skips days outside 1930 through 2029, the range
            // a two-digit year can name here.
            if (rs.ShortDateFormat == "dd.MM.yy" && (day < Day(1930, 1, 1) || day >= Day(2030, 1, 1))) continue;
            int32_t back = 0;
            ASSERT_TRUE(engine::ParseDate(engine::FormatDate(day, rs), rs, back)) << engine::FormatDate(day, rs);
            EXPECT_EQ(back, day);
        }
        for (int64_t ms : {int64_t(0), Ms(0, 0, 1), Ms(11, 59, 59), Ms(12, 0), Ms(23, 59, 59, 5)}) {
            // A format without seconds cannot carry 1 s or 59 s, so only whole minutes are checked
            // under Iso.
            if (rs.TimeFormat == "HH:mm" && ms % 60000) continue;
            int64_t back = -1;
            ASSERT_TRUE(engine::ParseTime(engine::FormatTime(ms, rs), rs, back)) << engine::FormatTime(ms, rs);
            EXPECT_EQ(back, ms);
        }
        // Floats must come back bit for bit, so the written text needs enough digits for values
        // such as 1234567.125 and 6.02e23.
        for (double v : {0.0, -1.5, 9.99, 1234567.125, 1e-7, 6.02e23}) {
            double back = 0;
            ASSERT_TRUE(engine::ParseFloat(engine::FormatFloat(v, rs), rs, back)) << engine::FormatFloat(v, rs);
            EXPECT_EQ(back, v);
        }
    }
}

TEST(Regional, TheCLocaleDoesNotChangeNumbers) {
    // Where a comma locale is generated, C's strtod would read "9.99" as 9.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // The result of setlocale may be overwritten by the next call, so it is copied before the
    // locale changes.
    std::string saved = old ? old : "C";
    // If that locale is not installed, the call fails and the checks run under the current locale.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    double v = 0;
    EXPECT_TRUE(engine::ParseFloat("9.99", Us(), v));
    EXPECT_EQ(v, 9.99);
    EXPECT_EQ(engine::FormatFloat(9.99, Us()), "9.99");
    // Restores the saved locale so that later tests in the same process are unaffected.
    std::setlocale(LC_NUMERIC, saved.c_str());
}
