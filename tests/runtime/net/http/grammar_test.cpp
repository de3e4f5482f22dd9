// The field grammar every HTTP reader here shares.

#include "runtime/net/http/grammar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace grammar_test {

using namespace zelkor::net::http;
using zelkor::ExtStringView;

namespace {

// Each row runs through both parsers. parse_decimal must use up the whole text, while take_decimal
// strips the leading digits and leaves the rest, so "7-9" fails the first and leaves "-9" after
// the second.
TEST(Grammar, Decimals) {
    struct Row {
        const char* text;
        bool whole;       // parse_decimal
        uint64_t value;
        bool leading;     // take_decimal
        const char* rest; // what take_decimal leaves
    } rows[] = {
        {"0", true, 0, true, ""},
        {"123", true, 123, true, ""},
        {"999999999999999999", true, 999999999999999999ull, true, ""},  // 18 digits
        {"1000000000000000000", false, 0, false, "1000000000000000000"},  // 19: could wrap further on
        {"", false, 0, false, ""},
        {"12x", false, 0, true, "x"},
        {" 12", false, 0, false, " 12"},
        {"+1", false, 0, false, "+1"},
        {"-1", false, 0, false, "-1"},
        {"7-9", false, 0, true, "-9"},
    };
    for (const Row& r : rows) {
        // 42 is no row's value, so a failed parse that stored even a 0 would show up.
        uint64_t v = 42;
        EXPECT_EQ(r.whole, parse_decimal(r.text, &v)) << r.text;
        if (r.whole) {
            EXPECT_EQ(r.value, v) << r.text;
        } else {
            EXPECT_EQ(42u, v) << r.text << ": untouched on failure";
        }
        // take_decimal shortens the view it is given, so it works on a separate view of the text.
        // When it fails the view must stay whole, which is why those rows list their full text as
        // the rest.
        ExtStringView t = r.text;
        uint64_t w = 0;
        EXPECT_EQ(r.leading, take_decimal(t, &w)) << r.text;
        EXPECT_EQ(std::string(r.rest), std::string(t)) << r.text;
    }
    // With no digits the result is 0, not the second argument. That argument comes back when the
    // digits do not fit: 20 digits give -1 or INT64_MAX, whichever was passed.
    EXPECT_EQ(0, leading_decimal("x", -1));
    EXPECT_EQ(15, leading_decimal("15/20", -1));
    EXPECT_EQ(-1, leading_decimal("12345678901234567890", -1));
    EXPECT_EQ(INT64_MAX, leading_decimal("12345678901234567890", INT64_MAX));
}

// Control bytes at every position of values long enough for the 16-byte steps and their tails.
TEST(Grammar, ControlBytesAtEveryPosition) {
    // 1 and 15 stay below one 16-byte step, 16 and 32 are whole steps, and 17, 31 and 40 leave
    // tails of 1, 15 and 8 bytes.
    for (size_t len : {1, 15, 16, 17, 31, 32, 40}) {
        std::string clean(len, 'a');
        EXPECT_FALSE(has_control_byte(clean, false)) << len;
        for (size_t pos = 0; pos < len; pos++) {
            // The flag set to true excuses the tab alone, so these bytes must be reported even in
            // the lenient mode.
            for (int c : {0x00, 0x01, 0x0a, 0x0d, 0x1f, 0x7f}) {
                std::string s = clean;
                s[pos] = char(c);
                EXPECT_TRUE(has_control_byte(s, true)) << len << ' ' << pos << ' ' << c;
            }
            std::string tab = clean;
            tab[pos] = '\t';
            EXPECT_TRUE(has_control_byte(tab, false)) << len << ' ' << pos;
            EXPECT_FALSE(has_control_byte(tab, true)) << len << ' ' << pos;
            // 0x20 and 0x7e sit just outside the control range. 0x80 and 0xff are negative as
            // signed chars, so a signed comparison against 0x20 would wrongly report them.
            for (int c : {0x20, 0x7e, 0x80, 0xff}) {
                std::string s = clean;
                s[pos] = char(c);
                EXPECT_FALSE(has_control_byte(s, false)) << len << ' ' << pos << ' ' << c;
            }
        }
    }
}

// The name must be a non-empty token reaching right up to the colon, so a blank before the colon
// or at the line start is refused. The value loses its outer blanks and tabs but keeps inner ones:
// "X: \t a b \t" gives "a b".
TEST(Grammar, FieldLines) {
    struct Row {
        const char* line;
        bool ok;
        const char* name;
        const char* value;
    } rows[] = {
        {"Content-Length: 5", true, "Content-Length", "5"},
        {"X:", true, "X", ""},
        {"X: \t a b \t", true, "X", "a b"},
        {"A!#$%&'*+-.^_`|~z: v", true, "A!#$%&'*+-.^_`|~z", "v"},
        {"X: caf\xc3\xa9", true, "X", "caf\xc3\xa9"},  // bytes above 0x7F are data
        {": v", false, "", ""},
        {"X : v", false, "", ""},
        {" X: v", false, "", ""},
        {"X(1): v", false, "", ""},
        {"X", false, "", ""},
        {"X: a\rb", false, "", ""},
        {"X: a\x7f", false, "", ""},
    };
    for (const Row& r : rows) {
        ExtStringView n, v;
        EXPECT_EQ(r.ok, split_field_line(r.line, &n, &v)) << r.line;
        if (r.ok) {
            EXPECT_EQ(std::string(r.name), std::string(n)) << r.line;
            EXPECT_EQ(std::string(r.value), std::string(v)) << r.line;
        }
    }
    EXPECT_TRUE(is_token("GET"));
    EXPECT_FALSE(is_token(""));
    EXPECT_FALSE(is_token("a b"));
    EXPECT_EQ("x", std::string(trim_ows(" \tx\t ")));
}

}  // namespace

}  // namespace grammar_test
