/*
 * Checks the tail pipeline's fulltest protocol and a bounded channel. Task keys combine a stage, a
 * gap and a name with disallowed characters replaced. Task lists are ordered by name and gap,
 * requests are encoded as msgpack maps, and replies are decoded from a map or a six-element array
 * that rejects missing, duplicate, trailing or oversized data. Other cases cover the done-marker
 * text, the idle timeout taken from the environment, the generated worker script, store-source
 * paths and loader counts, and a channel whose send blocks when full and fails once no receiver
 * remains.
 */
#include <gtest/gtest.h>

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_channel.hpp"
#include "tail_v4_pipeline/fulltest.hpp"
#include "tail_v5_pipeline/candidates.hpp"

namespace t4 = qv::tail_v4;
namespace t5 = qv::tail_v5;

namespace {

// Runs f on a fresh msgpack packer and returns the bytes, so expected encodings come from the
// library itself instead of being written by hand.
template <class F>
std::vector<uint8_t> packed(F&& f)
{
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    f(pk);
    return std::vector<uint8_t>(buf.data(), buf.data() + buf.size());
}

qv::Result<t4::FulltestReply> decode(const std::vector<uint8_t>& b) { return t4::decode_fulltest_reply(b.data(), b.size()); }

}  // namespace

TEST(TailFulltest, TaskKeysReplaceEachOtherCharacterOnce)
{
    // '.' becomes '_' while '-' is kept; the key reads stage, "gap" plus the number, then the
    // name.
    EXPECT_EQ(t4::fulltest_task_key("raw", 5, "mom-20d.alpha"), "raw_gap5_mom-20d_alpha");
    // Each non-ASCII character becomes one underscore, not one per byte: the two CJK characters
    // give two underscores after the separator.
    EXPECT_EQ(t4::fulltest_task_key("neu", 1, "因子A"), "neu_gap1___A");
    // The space, the slash and the four-byte emoji each become a single underscore.
    EXPECT_EQ(t4::fulltest_task_key("raw", 1, "a b/😀"), "raw_gap1_a_b__");
    // An empty name leaves the trailing separator.
    EXPECT_EQ(t4::fulltest_task_key("raw", 5, ""), "raw_gap5_");
}

TEST(TailFulltest, TasksInRunOrderWithUniqueNames)
{
    std::vector<std::string> names;
    // Names are deduplicated in first-seen order. Each yields raw then neu; first-list names get
    // gap 5 and second-list names gap 1, so a appears with both gaps.
    auto tasks = t4::build_fulltest_tasks({"b", "a", "b"}, {"a", "c"}, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
    std::vector<std::string> keys;
    for (const auto& t : tasks) keys.push_back(t.task_key);
    EXPECT_EQ(keys, (std::vector<std::string>{"raw_gap5_b", "neu_gap5_b", "raw_gap5_a", "neu_gap5_a", "raw_gap1_a",
                                              "neu_gap1_a", "raw_gap1_c", "neu_gap1_c"}));
}

TEST(TailFulltest, RequestBodyIsTheShortestFourEntryMap)
{
    const auto b = t4::encode_fulltest_request({"raw_gap5_x", "x", "raw", 5});
    // The expected bytes pack the pairs in the order task_key, factor_name, stage, gap, so key
    // order and the smallest encodings must match.
    const auto want = packed([](auto& pk) {
        pk.pack_map(4);
        pk.pack(std::string("task_key")), pk.pack(std::string("raw_gap5_x"));
        pk.pack(std::string("factor_name")), pk.pack(std::string("x"));
        pk.pack(std::string("stage")), pk.pack(std::string("raw"));
        pk.pack(std::string("gap")), pk.pack(5);
    });
    EXPECT_EQ(b, want);
    // In msgpack, 0x84 is the one-byte header of a four-entry map and 0x05 the one-byte positive
    // integer 5.
    EXPECT_EQ(b.front(), 0x84);
    EXPECT_EQ(b.back(), 0x05);
}

TEST(TailFulltest, ReplyFormsAndDecodingFailures)
{
    // Builds a reply with the four required pairs plus, optionally, gap, a nil error, an unknown
    // "note" placed first and a second "ok". The header count grows with each added pair.
    auto map = [](bool with_gap, bool with_error, bool extra, bool dup) {
        return packed([&](auto& pk) {
            pk.pack_map(4 + with_gap + with_error + extra + dup);
            if (extra) pk.pack(std::string("note")), pk.pack(std::vector<int>{1, 2});
            pk.pack(std::string("ok")), pk.pack(true);
            pk.pack(std::string("task_key")), pk.pack(std::string("k"));
            pk.pack(std::string("factor_name")), pk.pack(std::string("f"));
            pk.pack(std::string("stage")), pk.pack(std::string("neu"));
            if (with_gap) pk.pack(std::string("gap")), pk.pack(-7);
            if (with_error) pk.pack(std::string("error")), pk.pack_nil();
            if (dup) pk.pack(std::string("ok")), pk.pack(false);
        });
    };
    // The unknown key is skipped, and a nil error decodes as no error.
    auto r = decode(map(true, true, true, false));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->stage, "neu");
    EXPECT_EQ(r->gap, -7);
    EXPECT_FALSE(r->error.has_value());
    EXPECT_TRUE(decode(map(true, false, false, false)).ok());  // "error" may be missing
    EXPECT_EQ(decode(map(false, true, false, false)).error().message, "missing field gap");
    EXPECT_EQ(decode(map(true, true, false, true)).error().message, "duplicate field ok");

    // The array form is positional: ok, task_key, factor_name, stage, gap and, with six elements,
    // error.
    auto array = [](int n) {
        return packed([&](auto& pk) {
            pk.pack_array(n);
            pk.pack(false), pk.pack(std::string("k")), pk.pack(std::string("f")), pk.pack(std::string("raw"));
            pk.pack(1);
            if (n > 5) pk.pack(std::string("why"));
        });
    };
    auto a = decode(array(6));
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(*a->error, "why");
    // Five elements fail, so the array form needs all six.
    EXPECT_FALSE(decode(array(5)).ok());
    // Empty input and a bare integer both fail.
    EXPECT_FALSE(decode({}).ok());
    EXPECT_FALSE(decode(packed([](auto& pk) { pk.pack(3); })).ok());
    // A gap of 2^31 is rejected even though the other five elements are valid.
    EXPECT_FALSE(decode(packed([](auto& pk) {
                     pk.pack_array(6);
                     pk.pack(true), pk.pack(std::string("k")), pk.pack(std::string("f")), pk.pack(std::string("raw"));
                     pk.pack(int64_t(1) << 31), pk.pack_nil();
                 })).ok());
    auto trailing = map(true, false, false, false);
    // One extra byte after a complete reply makes decoding fail.
    trailing.push_back(0xc0);
    EXPECT_FALSE(decode(trailing).ok());
    // A forged container header claiming more than the body holds allocates nothing and fails.
    EXPECT_FALSE(decode({0xdd, 0x7f, 0xff, 0xff, 0xff}).ok());
}

TEST(TailFulltest, DoneMarkerText)
{
    t4::FulltestReply r{true, "raw_gap5___A", "因子A", "raw", 5, std::nullopt};
    // The expected JSON has keys in sorted order, a two-space indent, no ok or error field, and
    // non-ASCII text written as is.
    EXPECT_EQ(*t4::fulltest_done_marker(r),
              "{\n  \"factor_name\": \"因子A\",\n  \"gap\": 5,\n  \"stage\": \"raw\",\n  \"task_key\": \"raw_gap5___A\"\n}");
}

TEST(TailFulltest, IdleTimeoutFromTheEnvironment)
{
    const char* var = "TAIL_V4_FULLTEST_IDLE_TIMEOUT_SECS";
    // Only digits with at most one leading '+' and a positive, in-range value are accepted, and
    // leading zeros are allowed. Zero, whitespace, a minus, a sign alone, overflow, empty text and
    // invalid bytes all fall back to 1800.
    const std::pair<const char*, uint64_t> cases[] = {
        {"0", 1800}, {"abc", 1800}, {" 60", 1800}, {"60 ", 1800}, {"-60", 1800}, {"", 1800}, {"+", 1800},
        {"++60", 1800}, {"99999999999999999999", 1800}, {"\xff", 1800}, {"60", 60}, {"+60", 60}, {"007", 7}};
    for (const auto& [text, want] : cases) {
        setenv(var, text, 1);
        EXPECT_EQ(t4::fulltest_idle_timeout_secs(), want) << text;
    }
    unsetenv(var);
    // An unset variable also gives 1800.
    EXPECT_EQ(t4::fulltest_idle_timeout_secs(), 1800u);
}

TEST(TailFulltest, WorkerScriptImportsFromTheProjectRoot)
{
    const std::string s = t4::fulltest_worker_script("/opt/研究/\"q\"");
    EXPECT_NE(s.find("project_root = os.environ.get(\"TAIL_V4_PROJECT_ROOT\", \"/opt/\\u7814\\u7a76/\\\"q\\\"\")\n"),
              std::string::npos);
    EXPECT_NE(s.find("\nfrom brisenda.tail_v4 import run_tail_v4_fulltest_worker\n\nif __name__ == \"__main__\":\n"
                     "    run_tail_v4_fulltest_worker()\n"),
              std::string::npos);
    // rfind(…, 0) == 0 checks that the script begins with the shebang and its imports.
    EXPECT_EQ(s.rfind("#!/usr/bin/env python3\nimport os\nimport sys\n\n", 0), 0u);
}

TEST(TailV5Candidates, StoreSourcePaths)
{
    // A path without "::" is not a store source.
    EXPECT_FALSE(t5::parse_store_source("/data/f.parquet").has_value());
    auto s = t5::parse_store_source("/d/store::3");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dir, "/d/store");
    EXPECT_EQ(*s->column, 3u);
    // A trailing factors.colblk is dropped from dir, and with no directory part dir is empty.
    EXPECT_EQ(t5::parse_store_source("/d/store/factors.colblk::3")->dir, "/d/store");
    EXPECT_EQ(t5::parse_store_source("factors.colblk::3")->dir, "");
    // The column accepts a leading '+' and leading zeros, up to UINT64_MAX.
    EXPECT_EQ(*t5::parse_store_source("D::+3")->column, 3u);
    EXPECT_EQ(*t5::parse_store_source("D::03")->column, 3u);
    EXPECT_EQ(*t5::parse_store_source("D::18446744073709551615")->column, UINT64_MAX);
    // These still parse as store sources but with no column: empty, negative, a second "::", a
    // sign alone, a space and overflow.
    for (const char* bad : {"D::", "D::-1", "D::3::4", "D::+", "D:: 3", "D::18446744073709551616", "::"})
        EXPECT_FALSE(t5::parse_store_source(bad)->column.has_value()) << bad;
    // 200 inputs or fewer give 4 loaders, and 201 gives 8.
    EXPECT_EQ(t5::loader_count(200), 4u);
    EXPECT_EQ(t5::loader_count(201), 8u);
    EXPECT_EQ(t5::loader_count(1), 4u);
}

TEST(BoundedChannel, SendWaitsForRoomAndFailsWithoutReceivers)
{
    auto [tx, rx] = qv::make_bounded_channel<int>(2);
    std::atomic<int> sent{0};
    // The producer owns its own copy of the sender.
    std::thread producer([tx = tx, &sent]() mutable {
        for (int i = 0; i < 5; ++i)
            if (tx.send(i)) ++sent;
    });
    // Releasing the test's sender leaves the producer's copy as the only one, so the recv loop can
    // end once the producer finishes.
    tx.release();
    while (sent.load() < 2) std::this_thread::yield();
    // Capacity is 2. The pause gives a third send time to complete if it did not block.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sent.load(), 2);  // full: the third send waits
    std::vector<int> got;
    while (auto v = rx.recv()) got.push_back(*v);
    producer.join();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));

    auto [tx2, rx2] = qv::make_bounded_channel<int>(1);
    EXPECT_TRUE(tx2.send(1));
    // Capacity 1 is already full, so this send blocks until the receiver is released and then
    // returns false.
    std::thread blocked([tx = tx2]() mutable { EXPECT_FALSE(tx.send(2)); });  // waits, then no receiver
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rx2.release();
    blocked.join();
    // closer() returns a callable that closes the channel, after which sends fail.
    auto close = tx2.closer();
    close();
    EXPECT_FALSE(tx2.send(3));
}
