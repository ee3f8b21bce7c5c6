// A member's certificate store is the member's own: made in the member's own place, unreadable and
// closed to another member, and a file there that is not the member's own is never taken. The
// store is looked at by tls_cert_store_probe, run as the member.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testsupport/as_user.h"
#include "testsupport/certs.h"
#include "testsupport/command.h"
#include "testsupport/temp_dir.h"

namespace {

using testsupport::AsUser;

const AsUser kMember{testsupport::kUnprivilegedUid, testsupport::kUnprivilegedGid, {}};
const AsUser kOther{testsupport::kUnprivilegedUid - 1, testsupport::kUnprivilegedGid - 1, {}};

TEST(CertStoreTest, AMembersStoreIsItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (runs the store as two members)";
    const testsupport::TempDir base("qel-certstore-members");
    ASSERT_EQ(::chmod(base.Path().c_str(), 0755), 0);
    const std::string home = base.Path() + "/member";
    ASSERT_TRUE(std::filesystem::create_directories(home + "/ca"));
    ASSERT_EQ(::chown(home.c_str(), kMember.uid, kMember.gid), 0);
    ASSERT_EQ(::chown((home + "/ca").c_str(), kMember.uid, kMember.gid), 0);
    const auto look = [&](const std::string& subject, const std::string& serial) {
        return testsupport::RunProgramAsUser(
            kMember,
            {"/usr/bin/env", "-u", "XDG_STATE_HOME", "HOME=" + home, "QEL_PKCS11_MODULE=/nonexistent.so",
             testsupport::BinDir() + "/tls_cert_store_probe", subject, serial, home + "/ca"});
    };
    testsupport::CertKey mine = testsupport::MakeCert("alice", nullptr, false, -1, 365, 7001);
    testsupport::CertKey planted = testsupport::MakeCert("alice", nullptr, false, -1, 365, 7002);

    // The first look makes the store, the member's alone.
    EXPECT_EQ(look("CN=alice", "1b59"), 0);
    const std::string store = home + "/.local/state/qel/certstore";
    struct stat st {};
    ASSERT_EQ(::lstat(store.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == kMember.uid && (st.st_mode & 07777) == 0700);

    const auto put = [&](const std::string& name, const testsupport::CertKey& ck, const AsUser& owner,
                         mode_t mode) {
        testsupport::WritePem(store + "/" + name, ck, true);
        ASSERT_EQ(::chown((store + "/" + name).c_str(), owner.uid, owner.gid), 0);
        ASSERT_EQ(::chmod((store + "/" + name).c_str(), mode), 0);
    };
    put("mine.pem", mine, kMember, 0600);
    EXPECT_EQ(look("CN=alice", testsupport::SerialHexOf(mine)), 1);

    // Another member can neither read the member's key nor add a certificate.
    EXPECT_EQ(testsupport::RunAsUser(kOther,
                                     [&] {
                                         const bool read =
                                             ::open((store + "/mine.pem").c_str(), O_RDONLY) >= 0;
                                         const bool added = ::open((store + "/planted.pem").c_str(),
                                                                   O_CREAT | O_WRONLY, 0644) >= 0;
                                         return read || added ? 1 : 0;
                                     }),
              0);

    // One that got there anyway (the other member's, readable) is neither taken nor offered; nor
    // is one of the member's own that others may change.
    ASSERT_TRUE(std::filesystem::remove(store + "/mine.pem"));
    put("planted.pem", planted, kOther, 0644);
    EXPECT_EQ(look("CN=alice", testsupport::SerialHexOf(planted)), 0);
    put("planted.pem", planted, kMember, 0666);
    EXPECT_EQ(look("CN=alice", testsupport::SerialHexOf(planted)), 0);
}

}  // namespace
