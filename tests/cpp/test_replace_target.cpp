// Writers that rename a finished sibling over their target never replace anything but a
// regular file (or, for the cache, a directory).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "backup_fixtures.hpp"
#include "backup_store/file_io.hpp"
#include "backup_writer.hpp"
#include "common/replace_target.hpp"
#include "tail_v4_pipeline/outputs.hpp"
#include "tail_v4_pipeline/records.hpp"

using namespace qv_test;
namespace bs = qv::backup_store;
namespace rt = qv::replace_target;

namespace {

// The node kinds a target path can hold; each case in the tests below builds one with make_node.
enum class Node { Missing, Regular, Directory, Fifo, LinkToRegular, DanglingLink, Device };

// Makes a node of `kind` at `path`; false when this process may not (a device node needs root).
bool make_node(const std::string& path, Node kind, const TempDir& dir)
{
    // Missing makes nothing, so the path is simply absent when the writer runs.
    switch (kind) {
    case Node::Missing: return true;
    case Node::Regular: write_file(path, Bytes{'k', 'e', 'e', 'p'}); return true;
    case Node::Directory: return ::mkdir(path.c_str(), 0700) == 0;
    case Node::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case Node::LinkToRegular:
        // The link target "victim" holds "keep", so a write through the link shows up as a changed
        // victim file in the snapshot.
        write_file(dir.file("victim"), Bytes{'k', 'e', 'e', 'p'});
        return ::symlink(dir.file("victim").c_str(), path.c_str()) == 0;
    case Node::DanglingLink: return ::symlink(dir.file("nowhere").c_str(), path.c_str()) == 0;
    case Node::Device: return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;  // a private null device
    }
    // Reached only for a value outside the enumerators.
    return false;
}

// Kind, link text and content of every entry of the directory, to show nothing changed.
std::map<std::string, std::string> snapshot(const TempDir& dir)
{
    // Keyed by file name, so two snapshots compare equal only if the same names exist with the
    // same type bits, link text and bytes.
    std::map<std::string, std::string> s;
    for (const auto& e : fs::directory_iterator(dir.path)) {
        struct stat st;
        ::lstat(e.path().c_str(), &st);
        // Only the S_IFMT bits are kept, so permission changes do not count as a difference.
        std::string v = std::to_string(st.st_mode & S_IFMT);
        if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(e.path()).string();
        if (S_ISREG(st.st_mode)) {
            Bytes b = read_file(e.path().string());
            v += " " + std::string(b.begin(), b.end());
        }
        s[e.path().filename().string()] = v;
    }
    return s;
}

}  // namespace

// Each case pairs a node with the kind of replacement requested, and gives the errno expected from
// refusal_errno and the node's name as it appears in the error message.
TEST(ReplaceTarget, OnlyRegularFilesOrDirectoriesMayBeReplaced)
{
    struct Case {
        Node node;
        rt::Kind kind;
        // Non-zero values are the errno returned by refusal_errno: EISDIR or ENOTDIR for the wrong
        // one of file and directory, EEXIST for links and special nodes.
        int refusal;  // 0: may be replaced
        const char* names;
    } cases[] = {
        {Node::Missing, rt::Kind::File, 0, ""},
        {Node::Regular, rt::Kind::File, 0, ""},
        {Node::Directory, rt::Kind::File, EISDIR, "目录"},
        {Node::Fifo, rt::Kind::File, EEXIST, "命名管道"},
        {Node::LinkToRegular, rt::Kind::File, EEXIST, "符号链接"},
        {Node::DanglingLink, rt::Kind::File, EEXIST, "符号链接"},
        {Node::Device, rt::Kind::File, EEXIST, "字符设备"},
        {Node::Missing, rt::Kind::Directory, 0, ""},
        {Node::Directory, rt::Kind::Directory, 0, ""},
        {Node::Regular, rt::Kind::Directory, ENOTDIR, "普通文件"},
        {Node::LinkToRegular, rt::Kind::Directory, EEXIST, "符号链接"},
        {Node::Fifo, rt::Kind::Directory, EEXIST, "命名管道"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string path = dir.file("target");
        // Only the device case can fail here, since creating a character device needs root.
        if (!make_node(path, c.node, dir)) continue;  // no device node without root
        // refusal_errno and check must agree: check fails exactly when refusal_errno is non-zero.
        EXPECT_EQ(rt::refusal_errno(path, c.kind), c.refusal) << c.names;
        auto st = rt::check(path, c.kind);
        EXPECT_EQ(st.ok(), c.refusal == 0) << c.names;
        if (!st.ok()) {
            EXPECT_EQ(st.error().kind, qv::ErrorKind::IO);
            // The message must contain the refusal prefix, the node's name and the full path.
            EXPECT_NE(st.error().message.find(std::string("拒绝替换已存在的") + c.names + ": " + path), std::string::npos)
                << st.error().message;
        }
    }
}

// The target is checked twice: when the temporary sibling is created and again at commit, just
// before the rename.
TEST(ReplaceTarget, TempSiblingRefusesAtCreateAndAtCommit)
{
    TempDir dir;
    std::string target = dir.file("out.bin");
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    auto before = snapshot(dir);
    {
        bs::TempSibling tmp;
        // Creating the sibling next to a FIFO returns EEXIST and leaves no temporary file behind.
        EXPECT_EQ(bs::TempSibling::create(target, tmp), EEXIST);
    }
    EXPECT_EQ(snapshot(dir), before);  // no sibling was created

    // a target that turns into a FIFO while the sibling is written is not replaced either
    ASSERT_EQ(::unlink(target.c_str()), 0);
    {
        bs::TempSibling tmp;
        // With the FIFO gone the sibling can be created; the FIFO is then made again after data is
        // written, so only the commit-time check can catch it.
        ASSERT_EQ(bs::TempSibling::create(target, tmp), 0);
        ASSERT_EQ(bs::write_all(tmp.fd(), "data", 4), 0);
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        EXPECT_EQ(tmp.commit(), EEXIST);
    }
    // The snapshot from before still holds the FIFO, so equality means the FIFO was not replaced
    // and the temporary sibling was removed.
    EXPECT_EQ(snapshot(dir), before);  // the FIFO stays and the sibling is gone
}

// Parameterised by the node placed at each writer's target path.
class WritersRefuseSpecialTargets : public ::testing::TestWithParam<Node> {};

TEST_P(WritersRefuseSpecialTargets, NothingIsWrittenAndTheNodeStays)
{
    using Write = std::function<qv::Status(const std::string& root, const std::string& target)>;
    // Three writers, each paired with the path it writes relative to the temporary directory; the
    // task_results writer is given the root and derives its own path, the others take the target
    // directly.
    const std::vector<std::pair<std::string, Write>> writers = {
        {"backup.bin",
         [](const std::string&, const std::string& t) {
             return qv::backup_writer::save_results_to_backup(std::vector{task(20240102, "000001", 1, {1.0f})}, t, 1);
         }},
        {"task_results/f.msgpack",
         [](const std::string& root, const std::string&) {
             qv::tail_v4::TailTaskResult r;
             r.source_factor = "f";
             return qv::tail_v4::write_task_result_file(root, r);
         }},
        {"summary.json",
         [](const std::string&, const std::string& t) { return qv::tail_v4::write_summary_json(t, {}); }},
    };
    for (const auto& [name, write] : writers) {
        TempDir dir;
        fs::create_directories(dir.path / "task_results");
        const std::string target = dir.file(name);
        // Skips the whole parameter, not only one writer, since the device node cannot be made
        // without root.
        if (!make_node(target, GetParam(), dir)) GTEST_SKIP() << "creating a device node needs root";
        auto before = snapshot(dir);
        auto st = write(dir.path.string(), target);
        // The directory must be unchanged whether or not the writer reports failure.
        EXPECT_EQ(snapshot(dir), before) << name;
        if (st.ok()) {
            ADD_FAILURE() << name << " was written";
            continue;
        }
        EXPECT_EQ(st.error().kind, qv::ErrorKind::IO) << name;
        EXPECT_NE(st.error().message.find("拒绝替换已存在的"), std::string::npos) << name << ": " << st.error().message;
    }
}

// The fourth lambda gives each instance a readable test name; every other value falls to Device.
INSTANTIATE_TEST_SUITE_P(Nodes, WritersRefuseSpecialTargets,
                         ::testing::Values(Node::Fifo, Node::DanglingLink, Node::Directory, Node::Device),
                         [](const auto& info) {
                             switch (info.param) {
                             case Node::Fifo: return std::string("Fifo");
                             case Node::DanglingLink: return std::string("DanglingLink");
                             case Node::Directory: return std::string("Directory");
                             default: return std::string("Device");
                             }
                         });

// A symlink to a regular file is not refused by the backup writer: the link is kept and the file
// it points to gets the new content.
TEST(ReplaceTarget, BackupWriterWritesThroughALinkToARegularFile)
{
    TempDir dir;
    const std::string link = dir.file("link.bin");
    ASSERT_TRUE(make_node(link, Node::LinkToRegular, dir));
    ASSERT_TRUE(qv::backup_writer::save_results_to_backup(std::vector{task(20240102, "000001", 1, {1.0f})}, link, 1).ok());
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link stays; the file behind it is the new backup
    Bytes written = read_file(dir.file("victim"));
    ASSERT_GE(written.size(), 8u);
    // A new backup starts with the eight bytes "QVBACKUP", which the original "keep" content
    // cannot contain.
    EXPECT_EQ(std::string(written.begin(), written.begin() + 8), "QVBACKUP");
}
