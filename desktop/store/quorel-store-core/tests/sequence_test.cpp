#include "quorel_store_core/sequence.hpp"

#include <string>

#include <gtest/gtest.h>

#include "quorel_json/write.hpp"

namespace quorel_store_core {
namespace {

std::string write(const LSeq& value) {
    std::string out;
    quorel_json::TextWriter writer(out);
    write_json(writer, value);
    return out;
}

quorel_json::Result<LSeq> read(std::string_view text) {
    LSeq value;
    auto status =
        quorel_json::read_text(text, [&value](quorel_json::Source& source) { return read_json(source, value); });
    if (!status.has_value()) {
        return std::unexpected(status.error());
    }
    return value;
}

TEST(LSeqForm, BareStringWithQuoteAndBackslashEscaped) {
    const LSeq key("a\"b\\c~!");
    EXPECT_EQ(write(key), R"("a\"b\\c~!")");
    auto back = read(write(key));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, key);

    auto empty = read(R"("")");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->key, "");

    EXPECT_EQ(read(R"(["a"])").error().message, "invalid type: sequence, expected a string");
    EXPECT_EQ(read("7").error().message, "invalid type: integer `7`, expected a string");

    std::string debug;
    write_debug(debug, LSeq("O5x"));
    EXPECT_EQ(debug, R"(LSeq("O5x"))");
}

TEST(LSeqOrder, ByteOrderWithPrefixFirst) {
    EXPECT_LT(LSeq("a"), LSeq("a!"));
    EXPECT_LT(LSeq("!"), LSeq("~"));
    EXPECT_LT(LSeq("aZ"), LSeq("b"));
    EXPECT_EQ(LSeq("ab"), LSeq("ab"));
}

}  // namespace
}  // namespace quorel_store_core
