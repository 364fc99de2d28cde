// AMF0 as script tags hold it: every kind of value is skipped, numbers are found, and a broken
// or hostile value fails without reading past the tag.
#include "input/Amf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace vostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes &b) {
    for (const std::uint8_t byte : b)
        a.push_back(byte);
    return a;
}

Bytes Text(const std::string &text) {
    Bytes bytes = {std::uint8_t(text.size() >> 8), std::uint8_t(text.size())};
    for (const char c : text)
        bytes.push_back(static_cast<std::uint8_t>(c));
    return bytes;
}

Bytes Number(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    Bytes bytes = {0};
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(std::uint8_t(bits >> shift));
    return bytes;
}

const Bytes objectEnd = {0, 0, 9};

// onMetaData's properties as writers put them: numbers between values of every other kind.
Bytes Metadata() {
    const Bytes nested = Bytes{3} + Text("inner") + Number(7) + objectEnd;
    return Text("duration") + Number(12.5) +                           //
           Text("title") + Bytes{2} + Text("clip") +                   // string
           Text("stereo") + Bytes{1, 1} +                              // boolean
           Text("nested") + nested +                                   // object
           Text("none") + Bytes{5} + Text("unset") + Bytes{6} +        // null, undefined
           Text("ref") + Bytes{7, 0, 1} +                              // reference
           Text("keyframes") + Bytes{8, 0, 0, 0, 99} + Text("times") + // ECMA array, wrong count
           Number(0) + objectEnd +                                     //
           Text("list") + Bytes{10, 0, 0, 0, 2} + Number(1) + Bytes{2} + Text("x") + // strict array
           Text("when") + Bytes{11} + Bytes(10, 0) +                                 // date
           Text("long") + Bytes{12, 0, 0, 0, 3, 'a', 'b', 'c'} +                     // long string
           Text("typed") + Bytes{16} + Text("Class") + Text("y") + Number(3) + objectEnd +
           Text("width") + Number(640) + objectEnd;
}

std::map<std::string, double> Numbers(const Bytes &bytes, bool &complete) {
    std::map<std::string, double> numbers;
    AmfReader reader(bytes.data(), static_cast<int>(bytes.size()));
    complete =
        reader.Properties(0, [&](const std::string &key, double value) { numbers[key] = value; });
    return numbers;
}

TEST(AmfValues, AreSkippedAndTheirNumbersFound) {
    bool complete = false;
    const auto numbers = Numbers(Metadata(), complete);
    EXPECT_TRUE(complete);
    // The object's own numbers only, not those of values inside it.
    EXPECT_EQ(numbers, (std::map<std::string, double>{{"duration", 12.5}, {"width", 640}}));
}

// Cut anywhere, the value is broken: the reader says so and stays within what it was given
// (AddressSanitizer sees a read past the copy).
TEST(AmfValues, CutAnywhereFailWithinTheirBytes) {
    const Bytes whole = Metadata();
    for (std::size_t size = 0; size < whole.size(); ++size) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        bool complete = true;
        Numbers(cut, complete);
        EXPECT_FALSE(complete) << "cut at " << size;
    }
}

TEST(AmfValues, HostileOnesFail) {
    Bytes deep;
    for (int level = 0; level < 100; ++level)
        deep = deep + Text("a") + Bytes{3};
    for (int level = 0; level <= 100; ++level)
        deep = deep + objectEnd; // each one closed: only the depth is wrong
    const struct {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"objects nested a hundred deep", deep},
        {"a strict array claiming four billion items",
         Text("list") + Bytes{10, 0xff, 0xff, 0xff, 0xff} + Number(1) + objectEnd},
        {"a long string longer than the tag", Text("s") + Bytes{12, 0x7f, 0xff, 0xff, 0xff}},
        {"a string longer than the tag", Text("s") + Bytes{2, 0xff, 0xff, 'a'}},
        {"an unknown type", Text("s") + Bytes{13} + objectEnd},
    };
    for (const auto &testCase : cases) {
        bool complete = true;
        Numbers(testCase.bytes, complete);
        EXPECT_FALSE(complete) << testCase.name;
    }
}

} // namespace
} // namespace vostrel
