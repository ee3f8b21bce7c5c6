// The update program as root runs it for a caller through the administrator prompt (pkexec sets
// PKEXEC_UID): the caller's toolkit options and toolkit environment load nothing of the caller's,
// and a caller outside the install's group is refused before anything is done. The real program,
// run as root with the caller's uid, beside a caller's folder holding a toolkit plugin.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client_store/machine_settings.h"
#include "https_server.h"
#include "platform/named_objects.h"
#include "platform/settings_store.h"
#include "platform/process.h"
#include "testsupport/command.h"
#include "testsupport/temp_dir.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace {

// On the test machines "nobody" has the group "nogroup", "daemon" has not.
constexpr uid_t kMember = 65534;
constexpr uid_t kOutsider = 1;

class ApprovedRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (the program runs as root for a caller)";
        ASSERT_EQ(::chmod(m_root.Path().c_str(), 0755), 0);
        // The install's group as the install records it in the machine root.
        std::ofstream(m_root.Path() + "/client-group") << "nogroup\n";
        ASSERT_EQ(::chmod((m_root.Path() + "/client-group").c_str(), 0644), 0);
        ASSERT_EQ(::chmod(m_caller.Path().c_str(), 0755), 0);
        std::filesystem::copy_file(testsupport::BinDir() + "/../test-plugins/libcaller_plugin.so",
                                   m_caller.File("libcaller.so"));
        ASSERT_EQ(::chown(m_caller.Path().c_str(), kMember, kMember), 0);
        ASSERT_EQ(::chown(m_caller.File("libcaller.so").c_str(), kMember, kMember), 0);
        // A copy of its own: a root-run update program in the build's folder holds back the logon
        // of every client started from there by the tests beside this one.
        std::filesystem::create_directory(m_root.Path() + "/bin");
        m_program = m_root.Path() + "/bin/Quistral";
        std::filesystem::copy_file(testsupport::BinDir() + "/Quistral", m_program);
    }
    // The program as pkexec starts it for `caller`, with `env` added; its exit code (-1: it did
    // not end within the bound and was killed) and standard error.
    int Run(uid_t caller, const std::vector<std::string>& args, std::vector<std::string> env = {},
            const std::string& program = {}) {
        std::vector<std::string> argv{program.empty() ? m_program : program};
        argv.insert(argv.end(), args.begin(), args.end());
        env.push_back("PKEXEC_UID=" + std::to_string(caller));
        env.push_back("QT_QPA_PLATFORM=offscreen");
        const std::string errFile = m_root.Path() + "/stderr";
        std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + errFile};
        shell.insert(shell.end(), argv.begin(), argv.end());
        platform::SpawnOptions options;
        options.extraEnv = env;
        const pid_t pid = platform::Spawn(shell, options);
        int code = -1;
        if (pid <= 0) return -2;
        if (platform::WaitProcess(pid, 20000, &code) != platform::kWaitObject0) {
            platform::KillProcess(pid, SIGKILL);
            platform::WaitProcess(pid, 5000, &code);
            code = -1;
        }
        std::ifstream in(errFile);
        std::stringstream text;
        text << in.rdbuf();
        m_stderr = text.str();
        return code;
    }
    bool CallersCodeRan() const {
        for (const auto& e : std::filesystem::directory_iterator(m_caller.Path()))
            if (e.path().filename().string().rfind("loaded-by-", 0) == 0) return true;
        return false;
    }

    testsupport::TempRoot m_root{"qel-approved"};
    testsupport::TempDir m_caller{"qel-caller"};
    std::string m_program;
    std::string m_stderr;
};

TEST_F(ApprovedRunTest, TheCallersToolkitOptionsAndEnvironmentLoadNothingOfTheCallers) {
    // The toolkit's options before the program's words: nothing but the program's own words are
    // taken, and these are none of them.
    EXPECT_EQ(Run(kMember, {"-platformpluginpath", m_caller.Path(), "-platform", "caller", "-style", "caller",
                            "CheckClient", "now"}),
              0)
        << m_stderr;
    EXPECT_FALSE(CallersCodeRan()) << "root loaded the caller's plugin named on the command line";
    EXPECT_NE(m_stderr.find("Usage:"), std::string::npos) << m_stderr;
    EXPECT_EQ(Run(kMember, {"Client"},
                  {"QT_QPA_PLATFORM_PLUGIN_PATH=" + m_caller.Path(), "QT_PLUGIN_PATH=" + m_caller.Path()}),
              0)
        << m_stderr;
    EXPECT_FALSE(CallersCodeRan()) << "root loaded the caller's plugin named in the environment";
}

TEST_F(ApprovedRunTest, ACallerOutsideTheInstallsGroupIsRefusedBeforeAnythingIsDone) {
    EXPECT_EQ(Run(kOutsider, {"CheckClient", "now"}), 1) << m_stderr;
    EXPECT_NE(m_stderr.find("is not a member of the install's group nogroup"), std::string::npos) << m_stderr;
    EXPECT_FALSE(std::filesystem::exists(platform::NamedObjectFile("Global\\MorvaneQelCltUpdMutex")))
        << "it went as far as its update mark";
}

// A full setup program that an update brings runs as root: it gets the program's own word, never
// the caller's (the word after "CheckClient"). The update program with its question answered, run
// from an install of its own.
TEST_F(ApprovedRunTest, AFullSetupGetsNoWordOfTheCallers) {
    if (!std::filesystem::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    updatetest::HttpsServer server;
    ASSERT_TRUE(server.Ok()) << server.ErrorLog();
    const std::string install = m_root.Path() + "/install";
    std::filesystem::create_directories(install + "/trusted");
    std::ofstream(install + "/trusted/ca.pem") << server.CaPem();
    for (const auto& e : std::filesystem::directory_iterator(testsupport::BinDir()))
        if (e.path().extension() == ".so")
            std::filesystem::copy_file(e.path(), install + "/" + e.path().filename().string());
    std::filesystem::copy_file(testsupport::BinDir() + "/quistral_unattended", install + "/Quistral");
    auto store = client_store::Machine();
    const char* key = "Software\\Morvane\\QelClient";
    store->SetString(key, "InstallDir", install);
    store->SetString(key, "Version", "3.0.5.0");
    store->SetString(key, "UpdateServerAddr", "localhost");
    store->SetDword(key, "UpdateServerPort", server.Port());
    server.Put(
        "/download/sslvpn/default/ClientUpdateList.txt",
        "[UpdateInfo]\r\nVersion=3.1.0.12\r\nMinVersion=3.1.0.0\r\nVersionDescript=New\r\nForceUpdate=no\r\n"
        "NeedReboot=no\r\nNeedUninstall=yes\r\nUpdatePackURL=/download/UpdatePack.dat\r\n[AppList]\r\n");
    const std::string args = m_root.Path() + "/setup.args";
    server.Put("/download/sslvpn/default/Morvane-VornClient.exe",
               "#!/bin/sh\necho \"$@\" > " + args + ".part && mv " + args + ".part " + args + "\n");
    EXPECT_EQ(Run(kMember, {"CheckClient", "--caller's-word"}, {}, install + "/Quistral"), 0) << m_stderr;
    ASSERT_TRUE(testsupport::WaitFor(
        "the setup program to start", [&] { return std::filesystem::exists(args); }, 20000));
    std::ifstream in(args);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "/SILENT Client");
}

// The client root brings back after an update runs as the member in the member's own language and
// environment (what its token modules need), taken back from the member's own place by the
// member's process: root gives it nothing but the mark, and a system's language, as pkexec leaves.
TEST_F(ApprovedRunTest, TheRestartedClientTakesBackItsOwnEnvironment) {
    const std::string home = m_caller.File("home");
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kMember, kMember), 0);
    const std::string probe = testsupport::BinDir() + "/update_restart_probe";
    auto asMember = [&](const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        platform::SpawnOptions options;
        options.uid = kMember;
        options.gid = kMember;
        options.extraEnv = env;
        options.extraEnv.push_back("HOME=" + home);
        const pid_t pid = platform::Spawn(argv, options);
        int code = -1;
        if (pid > 0 && platform::WaitProcess(pid, 20000, &code) != platform::kWaitObject0) code = -1;
        return code;
    };
    ASSERT_EQ(asMember({probe, "record"}, {"LANG=en_GB.UTF-8", "SOFTHSM2_CONF=" + home + "/softhsm2.conf"}),
              0);
    const std::string record = home + "/.local/state/qel/restart-environment";
    ASSERT_TRUE(std::filesystem::exists(record));
    const std::string out = m_caller.File("report");
    EXPECT_EQ(asMember({probe, "report", out}, {"LANG=zh_CN.UTF-8", "QEL_RESTARTED_BY_UPDATE=1"}), 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "LANG=en_GB.UTF-8\nSOFTHSM2_CONF=" + home + "/softhsm2.conf\nQEL_RESTARTED_BY_UPDATE=(none)\n");
    EXPECT_FALSE(std::filesystem::exists(record)) << "taken once";
}

}  // namespace
