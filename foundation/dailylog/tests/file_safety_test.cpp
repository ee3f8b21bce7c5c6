// Today's file and its folder: the log writes only into a regular file of its own in a folder of
// its own, and a file it creates has a fixed mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "log_fixture.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace dailylog_test {
namespace {

constexpr const char* kToday = "LogFile-20260314.log";

class FileSafety : public DailyLogTest {
protected:
    std::string TodayPath() const { return LogDir() + "/" + kToday; }

    // A file outside the Log folder that only its owner may touch, standing for /etc/shadow.
    std::string PrivateFile(const std::string& content) const {
        const std::string path = m_root + "/private";
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), 0600);
        return path;
    }

    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(FileSafety, APlantedSymlinkOrHardLinkIsNeverWrittenThrough) {
    const std::string target = PrivateFile("secret\n");
    auto log = SharedDailyLog::CreateForTest(m_clock);

    ASSERT_EQ(::symlink(target.c_str(), TodayPath().c_str()), 0);
    EXPECT_EQ(log->Write(LOG_ALWAYS_40, 1, "through a symlink"), 0);
    EXPECT_EQ(Slurp(target), "secret\n");

    // A dangling link must not make the log create its target either.
    ASSERT_EQ(::unlink(TodayPath().c_str()), 0);
    const std::string missing = m_root + "/created-through-link";
    ASSERT_EQ(::symlink(missing.c_str(), TodayPath().c_str()), 0);
    EXPECT_EQ(log->Write(LOG_ALWAYS_40, 1, "through a dangling symlink"), 0);
    EXPECT_FALSE(fs::exists(missing));

    ASSERT_EQ(::unlink(TodayPath().c_str()), 0);
    ASSERT_EQ(::link(target.c_str(), TodayPath().c_str()), 0);
    EXPECT_EQ(log->Write(LOG_ALWAYS_40, 1, "through a hard link"), 0);
    EXPECT_EQ(Slurp(target), "secret\n");

    // Once the planted name is gone the log writes again.
    ASSERT_EQ(::unlink(TodayPath().c_str()), 0);
    EXPECT_GT(log->Write(LOG_ALWAYS_40, 1, "own file"), 0);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(TodayPath())));
}

TEST_F(FileSafety, AFifoOrFolderAsTodaysFileIsRefusedWithoutBlocking) {
    auto log = SharedDailyLog::CreateForTest(m_clock);
    ASSERT_EQ(::mkfifo(TodayPath().c_str(), 0666), 0);
    EXPECT_EQ(log->Write(LOG_ALWAYS_40, 1, "into a fifo nobody reads"), 0);  // returns, no reader needed
    ASSERT_EQ(::unlink(TodayPath().c_str()), 0);

    ASSERT_TRUE(fs::create_directory(TodayPath()));
    EXPECT_EQ(log->Write(LOG_ALWAYS_40, 1, "into a folder"), 0);
}

TEST_F(FileSafety, ACreatedFileHasTheFixedModeAndAnExistingOneKeepsItsOwn) {
    auto log = SharedDailyLog::CreateForTest(m_clock);
    const mode_t old = ::umask(077);
    const int written = log->Write(LOG_ALWAYS_40, 1, "first line of the day");
    ::umask(old);
    ASSERT_GT(written, 0);
    struct stat st {};
    ASSERT_EQ(::stat(TodayPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    ASSERT_EQ(::chmod(TodayPath().c_str(), 0640), 0);
    ASSERT_GT(log->Write(LOG_ALWAYS_40, 1, "second line"), 0);
    ASSERT_EQ(::stat(TodayPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(ReadLog(kToday).find("second line"), std::string::npos);
}

// A member beside root, on the folder an older install made (group-writable, setgid, sticky): root's
// programs take the folder back, the member can neither forge a line into root's file nor plant one
// for root to write into, and the member's own programs log into the member's own place.
TEST_F(FileSafety, AMembersProgramsLogInItsOwnPlaceAndRootsLogIsShutToIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const gid_t group = 65534;  // stands for the GUI users' group
    const uid_t member = 65534;
    ASSERT_EQ(::chmod(m_root.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m_install.c_str(), 0755), 0);
    ASSERT_EQ(::chown(LogDir().c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(LogDir().c_str(), 03770), 0);
    const std::string state = m_root + "/member-state";
    ASSERT_TRUE(fs::create_directory(state));
    ASSERT_EQ(::chown(state.c_str(), member, group), 0);

    auto log = SharedDailyLog::CreateForTest(m_clock);
    ASSERT_GT(log->Write(LOG_ALWAYS_40, 1, "root's line"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(LogDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, 0u);

    const auto asMember = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
                     "XDG_STATE_HOME=" + state, platform::ProgramDir() + "/dailylog_test_writer"});
        const pid_t pid = platform::Spawn(argv);
        int code = -1;
        return pid > 0 && platform::WaitProcess(pid, 60000, &code) == platform::kWaitObject0 ? code : -1;
    };
    EXPECT_EQ(asMember({"forge", TodayPath()}), 0) << "files of root's log the member opened for writing";
    EXPECT_EQ(asMember({"write", "member", "3", "8"}), 0) << "the member's lines were not written";

    for (const auto& e : fs::directory_iterator(LogDir()))
        EXPECT_EQ(Slurp(e.path()).find("dailylog_test_writer"), std::string::npos) << e.path();
    const std::string own = state + "/qel/Log";
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, member);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::string lines;
    for (const auto& e : fs::directory_iterator(own)) lines += Slurp(e.path());
    EXPECT_NE(lines.find("[dailylog_test_writer,"), std::string::npos);
    EXPECT_NE(lines.find(") member 2 xxxxxxxx\r\n"), std::string::npos);

    // Today's file left by a member while the folder was the group's is not root's to write into.
    ASSERT_EQ(::chown(TodayPath().c_str(), member, group), 0);
    EXPECT_EQ(log->Write(LOG_ALWAYS_40, 1, "into the member's file"), 0);
    EXPECT_EQ(ReadLog(kToday).find("into the member's file"), std::string::npos);
}

}  // namespace
}  // namespace dailylog_test
