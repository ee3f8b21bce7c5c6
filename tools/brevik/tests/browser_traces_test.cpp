// The browsers' traces over profiles laid out as the browsers lay them out, with their own schemas:
// what goes, what the user keeps, running browsers, stale locks, and links out of the home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "brevik/browser_traces.h"
#include "brevik/profiles_ini.h"
#include "brevik/trace_cleaner.h"
#include "platform/machine_root.h"
#include "platform/process.h"
#include "testsupport/as_user.h"
#include "testsupport/command.h"
#include "testsupport/temp_dir.h"
#include "testsupport/temp_root.h"

namespace {

// The tables the cleaner touches, with the browsers' own column sets, and a row or two in each.
// clang-format off
const char* kPlacesSchema = R"(PRAGMA journal_mode=WAL;
CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, rev_host LONGVARCHAR,
  visit_count INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL, typed INTEGER DEFAULT 0 NOT NULL,
  frecency INTEGER DEFAULT -1 NOT NULL, last_visit_date INTEGER , guid TEXT, foreign_count INTEGER DEFAULT 0
  NOT NULL, url_hash INTEGER DEFAULT 0 NOT NULL , description TEXT, preview_image_url TEXT, site_name TEXT,
  origin_id INTEGER REFERENCES moz_origins(id), recalc_frecency INTEGER NOT NULL DEFAULT 0, alt_frecency
  INTEGER, recalc_alt_frecency INTEGER NOT NULL DEFAULT 0);
CREATE TABLE moz_historyvisits (id INTEGER PRIMARY KEY, from_visit INTEGER, place_id INTEGER, visit_date
  INTEGER, visit_type INTEGER, session INTEGER, source INTEGER DEFAULT 0 NOT NULL, triggeringPlaceId INTEGER);
CREATE TABLE moz_inputhistory (place_id INTEGER NOT NULL, input LONGVARCHAR NOT NULL, use_count INTEGER,
  PRIMARY KEY (place_id, input));
CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER DEFAULT NULL, parent INTEGER,
  position INTEGER, title LONGVARCHAR, keyword_id INTEGER, folder_type TEXT, dateAdded INTEGER, lastModified
  INTEGER, guid TEXT, syncStatus INTEGER NOT NULL DEFAULT 0, syncChangeCounter INTEGER NOT NULL DEFAULT 1);
CREATE TABLE moz_keywords (id INTEGER PRIMARY KEY AUTOINCREMENT, keyword TEXT UNIQUE, place_id INTEGER,
  post_data TEXT);
INSERT INTO moz_places (id, url, visit_count, typed, last_visit_date, foreign_count) VALUES
  (1, 'https://kept.example/', 3, 1, 1700000000000000, 1), (2, 'https://visited.example/', 5, 1, 17, 0);
INSERT INTO moz_historyvisits (from_visit, place_id, visit_date, visit_type) VALUES (0, 1, 1, 2), (0, 2, 2, 1);
INSERT INTO moz_inputhistory VALUES (2, 'vis', 1);
INSERT INTO moz_bookmarks (id, type, fk, parent, title) VALUES (1, 2, NULL, 0, 'root'), (7, 1, 1, 1, 'kept');)";
const char* kMozCookiesSchema = R"(PRAGMA journal_mode=WAL;
CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name TEXT,
  value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, isSecure
  INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0, rawSameSite
  INTEGER DEFAULT 0, schemeMap INTEGER DEFAULT 0, isPartitionedAttributeSet INTEGER DEFAULT 0,
  CONSTRAINT moz_uniqueid UNIQUE (name, host, path, originAttributes));
INSERT INTO moz_cookies (name, value, host, path) VALUES ('sid', 'x', '.visited.example', '/');)";
const char* kHistorySchema = R"(
CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);
CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT,url LONGVARCHAR,title LONGVARCHAR,visit_count INTEGER
  DEFAULT 0 NOT NULL,typed_count INTEGER DEFAULT 0 NOT NULL,last_visit_time INTEGER NOT NULL,hidden INTEGER
  DEFAULT 0 NOT NULL);
CREATE TABLE visits(id INTEGER PRIMARY KEY AUTOINCREMENT,url INTEGER NOT NULL,visit_time INTEGER NOT NULL,
  from_visit INTEGER,external_referrer_url TEXT,transition INTEGER DEFAULT 0 NOT NULL,segment_id INTEGER,
  visit_duration INTEGER DEFAULT 0 NOT NULL,incremented_omnibox_typed_score BOOLEAN DEFAULT FALSE NOT NULL,
  opener_visit INTEGER,originator_cache_guid TEXT,originator_visit_id INTEGER,originator_from_visit INTEGER,
  originator_opener_visit INTEGER,is_known_to_sync BOOLEAN DEFAULT FALSE NOT NULL,
  consider_for_ntp_most_visited BOOLEAN DEFAULT FALSE NOT NULL,visited_link_id INTEGER DEFAULT 0 NOT NULL,
  app_id TEXT);
CREATE TABLE keyword_search_terms (keyword_id INTEGER NOT NULL,url_id INTEGER NOT NULL,term LONGVARCHAR NOT
  NULL,normalized_term LONGVARCHAR NOT NULL);
INSERT INTO meta VALUES ('version', '70');
INSERT INTO urls (url, visit_count, typed_count, last_visit_time) VALUES ('https://visited.example/', 4, 2, 1);
INSERT INTO visits (url, visit_time) VALUES (1, 1);
INSERT INTO keyword_search_terms VALUES (2, 1, 'Secret Query', 'secret query');)";
const char* kChromeCookiesSchema = R"(
CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);
CREATE TABLE cookies(creation_utc INTEGER NOT NULL,host_key TEXT NOT NULL,top_frame_site_key TEXT NOT NULL,
  name TEXT NOT NULL,value TEXT NOT NULL,encrypted_value BLOB NOT NULL,path TEXT NOT NULL,expires_utc INTEGER
  NOT NULL,is_secure INTEGER NOT NULL,is_httponly INTEGER NOT NULL,last_access_utc INTEGER NOT NULL,
  has_expires INTEGER NOT NULL,is_persistent INTEGER NOT NULL,priority INTEGER NOT NULL,samesite INTEGER NOT
  NULL,source_scheme INTEGER NOT NULL,source_port INTEGER NOT NULL,last_update_utc INTEGER NOT NULL,
  source_type INTEGER NOT NULL,has_cross_site_ancestor INTEGER NOT NULL);
INSERT INTO cookies VALUES (1, '.visited.example', '', 'sid', '', x'00', '/', 0, 1, 1, 1, 1, 1, 1, 0, 2, 443,
  1, 0, 0);)";
// clang-format on

void Sql(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK)
        << path << ": " << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// The first column of the first row, or -1.
int Number(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* s = nullptr;
    int n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A pid that named a process which has ended.
pid_t EndedPid() {
    const pid_t pid = platform::Spawn({"true"});
    int code = -1;
    platform::WaitProcess(pid, 10000, &code);
    return pid;
}

class BrowserTracesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
            ::unsetenv(v);
        home = dir.Path() + "/home";
        outside = dir.Path() + "/outside";
        ASSERT_TRUE(platform::MakeDirs(home, 0700) && platform::MakeDirs(outside));
        ff = home + "/.mozilla/firefox";
    }
    void TearDown() override {
        if (lockHolder > 0) {
            ::kill(lockHolder, SIGKILL);
            ::waitpid(lockHolder, nullptr, 0);
        }
    }
    // A Firefox profile with its databases, a kept file per kind the user keeps, and a cache entry.
    void FirefoxProfile(const std::string& profile, const std::string& cache) {
        ASSERT_TRUE(platform::MakeDirs(profile + "/extensions") && platform::MakeDirs(cache + "/entries"));
        Sql(profile + "/places.sqlite", kPlacesSchema);
        Sql(profile + "/cookies.sqlite", kMozCookiesSchema);
        for (const char* kept : {"/logins.json", "/prefs.js", "/extensions/a.xpi", "/.parentlock"})
            Write(profile + kept, "kept");
        Write(cache + "/entries/0A1B", "page");
    }
    // History and typed addresses gone but the bookmarked page (without its visits), cookies and
    // cache gone, everything else kept.
    bool FirefoxCleaned(const std::string& profile, const std::string& cache) {
        return Number(
                   profile + "/places.sqlite",
                   "SELECT (SELECT count(*) FROM moz_historyvisits) + (SELECT count(*) FROM moz_inputhistory)"
                   " + (SELECT sum(id + typed + visit_count) FROM moz_places) + (SELECT count(*) FROM"
                   " moz_bookmarks)") == 3 &&
               Number(profile + "/cookies.sqlite", "SELECT count(*) FROM moz_cookies") == 0 &&
               !Exists(cache + "/entries") && Exists(profile + "/logins.json") &&
               Exists(profile + "/prefs.js") && Exists(profile + "/extensions/a.xpi");
    }
    bool FirefoxWhole(const std::string& profile, const std::string& cache) {
        return Number(profile + "/places.sqlite", "SELECT count(*) FROM moz_historyvisits") == 2 &&
               Number(profile + "/cookies.sqlite", "SELECT count(*) FROM moz_cookies") == 1 &&
               Exists(cache + "/entries/0A1B");
    }
    // Another process holding the POSIX lock a running Firefox holds on its profile.
    void HoldParentLock(const std::string& file) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        lockHolder = ::fork();
        if (lockHolder == 0) {
            struct flock lock {};
            lock.l_type = F_WRLCK;
            const int fd = ::open(file.c_str(), O_RDWR);
            if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0 || ::write(ready[1], "x", 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        char c = 0;
        ::close(ready[1]);
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
    }

    testsupport::TempRoot root{"brevik-browser-test"};
    testsupport::TempDir dir{"brevik-browsers"};
    std::string home, outside, ff;
    pid_t lockHolder = -1;
    std::atomic<bool> stopping{false};
};

TEST(ProfilesIniTest, ReadsTheProfilesAndRefusesMalformedFilesWhole) {
    std::vector<brevik::FirefoxProfile> p;
    std::string error;
    ASSERT_TRUE(
        brevik::ParseProfilesIni("\xEF\xBB\xBF[Install4F96D]\r\nDefault=a.default\r\n\r\n[Profile1]\r\n"
                                 "IsRelative=0\r\nPath=/home/u/p/\r\n; note\r\n[Profile0]\nName=x\n"
                                 "IsRelative=1\nPath=Profiles/a.default\n[General]\nVersion=2\n",
                                 &p, &error))
        << error;
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].path + " " + p[1].path, "/home/u/p/ Profiles/a.default");
    EXPECT_TRUE(!p[0].relative && p[1].relative);
    const std::pair<std::string, std::string> bad[] = {
        {"[Profile0]\nName=x\n", "line 1: [Profile0] has no Path="},
        {"[Profile0]\nIsRelative=1\nPath=../out\n", "relative Path="},
        {"[Profile0]\nIsRelative=0\nPath=/a/./b\n", "absolute Path="},
        {"[Profile0]\nIsRelative=2\nPath=a\n", "IsRelative="},
        {"[Profile0]\nPath=a\nPath=b\n", "line 3: key Path appears twice"},
        {"[General]\nnonsense\n", "line 2: neither"},
        {"[A]\n[A]\n", "line 2: section [A] appears twice"},
        {std::string("[A]\nk=v\0w\n", 10), "line 2: holds a control character"},
        {"[A]\nk=" + std::string(5000, 'v'), "line 2: longer than"},
        {std::string(brevik::kMaxProfilesIniBytes + 1, '\n'), "larger than"},
    };
    for (const auto& [text, reason] : bad) {
        EXPECT_FALSE(brevik::ParseProfilesIni(text, &p, &error)) << text.substr(0, 40);
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        EXPECT_TRUE(p.empty());
    }
}

TEST_F(BrowserTracesTest, FirefoxProfilesLoseHistoryCookiesAndCacheUnlessABrowserHoldsThem) {
    const std::string cache = home + "/.cache/mozilla/firefox";
    FirefoxProfile(ff + "/Profiles/rel.default", cache + "/Profiles/rel.default/cache2");
    FirefoxProfile(home + "/elsewhere/abs", home + "/elsewhere/abs/cache2");  // cache inside
    FirefoxProfile(ff + "/stale.default", cache + "/stale.default/cache2");
    FirefoxProfile(ff + "/running.default", cache + "/running.default/cache2");
    FirefoxProfile(ff + "/parent.default", cache + "/parent.default/cache2");
    ASSERT_EQ(
        ::symlink(("127.0.1.1:+" + std::to_string(EndedPid())).c_str(), (ff + "/stale.default/lock").c_str()),
        0);
    ASSERT_EQ(::symlink(("127.0.1.1:+" + std::to_string(::getpid())).c_str(),
                        (ff + "/running.default/lock").c_str()),
              0);
    HoldParentLock(ff + "/parent.default/.parentlock");
    Write(ff + "/profiles.ini",
          "[Profile0]\nIsRelative=1\nPath=Profiles/rel.default\n[Profile1]\nIsRelative=0\nPath=" + home +
              "/elsewhere/abs\n[Profile2]\nIsRelative=1\nPath=stale.default\n[Profile3]\nIsRelative=1\n"
              "Path=running.default\n[Profile4]\nIsRelative=1\nPath=parent.default\n[General]\nVersion=2\n");

    const auto r = brevik::CleanFirefoxTraces(home, 1000, stopping);
    EXPECT_EQ(r.cleaned, 3);
    EXPECT_EQ(r.inUse, 2);
    EXPECT_TRUE(FirefoxCleaned(ff + "/Profiles/rel.default", cache + "/Profiles/rel.default/cache2"));
    EXPECT_TRUE(FirefoxCleaned(home + "/elsewhere/abs", home + "/elsewhere/abs/cache2"));
    EXPECT_TRUE(FirefoxCleaned(ff + "/stale.default", cache + "/stale.default/cache2"));
    EXPECT_TRUE(FirefoxWhole(ff + "/running.default", cache + "/running.default/cache2"));
    EXPECT_TRUE(FirefoxWhole(ff + "/parent.default", cache + "/parent.default/cache2"));
}

// Through the program's own run: the scripts' turn first, then every Chromium-family browser but
// the one that runs.
TEST_F(BrowserTracesTest, ChromiumProfilesLoseHistoryCookiesAndCacheUnlessTheBrowserRuns) {
    const std::string chromium = home + "/.config/chromium", chrome = home + "/.config/google-chrome";
    for (const std::string& profile : {chromium + "/Default", chromium + "/Profile 2", chrome + "/Default"}) {
        ASSERT_TRUE(platform::MakeDirs(profile + "/Network") &&
                    platform::MakeDirs(profile + "/Extensions/abc"));
        Sql(profile + "/History", kHistorySchema);
        Sql(profile + "/Network/Cookies", kChromeCookiesSchema);
        for (const char* kept :
             {"/Bookmarks", "/Login Data", "/Preferences", "/Extensions/abc/manifest.json"})
            Write(profile + kept, "kept");
    }
    Sql(chromium + "/Default/Cookies", kChromeCookiesSchema);  // where older versions keep them
    for (const char* c :
         {"/.cache/chromium/Default/Cache/Cache_Data", "/.cache/google-chrome/Default/Cache/Cache_Data"}) {
        ASSERT_TRUE(platform::MakeDirs(home + c));
        Write(home + c + "/data_0", "page");
    }
    ASSERT_EQ(
        ::symlink(("host-" + std::to_string(EndedPid())).c_str(), (chromium + "/SingletonLock").c_str()), 0);
    ASSERT_EQ(::symlink(("host-" + std::to_string(::getpid())).c_str(), (chrome + "/SingletonLock").c_str()),
              0);
    brevik::BrevikOptions options;
    options.programDir = dir.Path();
    options.home = home;
    EXPECT_EQ(brevik::TwBrevik(options).Run(), 0);

    for (const std::string& profile : {chromium + "/Default", chromium + "/Profile 2"}) {
        EXPECT_EQ(Number(profile + "/History",
                         "SELECT (SELECT count(*) FROM urls) + (SELECT count(*) FROM visits) +"
                         " (SELECT count(*) FROM keyword_search_terms)"),
                  0);
        EXPECT_EQ(Number(profile + "/History", "SELECT count(*) FROM meta"), 1);
        EXPECT_EQ(Number(profile + "/Network/Cookies", "SELECT count(*) FROM cookies"), 0);
        EXPECT_TRUE(Exists(profile + "/Bookmarks") && Exists(profile + "/Login Data") &&
                    Exists(profile + "/Preferences") && Exists(profile + "/Extensions/abc/manifest.json"));
    }
    EXPECT_EQ(Number(chromium + "/Default/Cookies", "SELECT count(*) FROM cookies"), 0);
    EXPECT_FALSE(Exists(home + "/.cache/chromium/Default/Cache/Cache_Data"));
    EXPECT_EQ(Number(chrome + "/Default/History", "SELECT typed_count FROM urls"), 2);
    EXPECT_EQ(Number(chrome + "/Default/Network/Cookies", "SELECT count(*) FROM cookies"), 1);
    EXPECT_TRUE(Exists(home + "/.cache/google-chrome/Default/Cache/Cache_Data/data_0"));
}

TEST_F(BrowserTracesTest, NothingIsReachedThroughALinkOrTakenWhenNotTheUsersOwnOrBusy) {
    // Firefox: a profile folder that is a link out of the home, a profile outside the home, and a
    // cookie database that is a link to another.
    FirefoxProfile(outside + "/linked", outside + "/unused");
    ASSERT_TRUE(platform::MakeDirs(ff));
    ASSERT_EQ(::symlink((outside + "/linked").c_str(), (ff + "/linked").c_str()), 0);
    FirefoxProfile(ff + "/planted", home + "/.cache/mozilla/firefox/planted/cache2");
    ASSERT_EQ(::unlink((ff + "/planted/cookies.sqlite").c_str()), 0);
    ASSERT_EQ(
        ::symlink((outside + "/linked/cookies.sqlite").c_str(), (ff + "/planted/cookies.sqlite").c_str()), 0);
    Write(ff + "/profiles.ini",
          "[Profile0]\nIsRelative=1\nPath=linked\n[Profile1]\nIsRelative=1\nPath=planted\n"
          "[Profile2]\nIsRelative=0\nPath=" +
              outside + "/linked\n");
    // Chromium: a profile that is a link, and a rollback journal planted as a second name of another
    // file (SQLite would take it as its journal and write through it).
    const std::string chromium = home + "/.config/chromium";
    ASSERT_TRUE(platform::MakeDirs(chromium + "/Profile 1") &&
                platform::MakeDirs(outside + "/chromium-profile"));
    Sql(outside + "/chromium-profile/History", kHistorySchema);
    ASSERT_EQ(::symlink((outside + "/chromium-profile").c_str(), (chromium + "/Default").c_str()), 0);
    Sql(chromium + "/Profile 1/History", kHistorySchema);
    Write(outside + "/victim", "precious");
    // And a History another connection holds longer than the busy time-out.
    ASSERT_TRUE(platform::MakeDirs(chromium + "/Profile 3"));
    Sql(chromium + "/Profile 3/History", kHistorySchema);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((chromium + "/Profile 3/History").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(::link((outside + "/victim").c_str(), (chromium + "/Profile 1/History-journal").c_str()), 0);

    const auto firefox = brevik::CleanFirefoxTraces(home, 1000, stopping);
    const auto chromiumResult = brevik::CleanChromiumTraces(home, 50, stopping);
    sqlite3_close(holder);
    EXPECT_EQ(firefox.cleaned + chromiumResult.cleaned, 0);
    EXPECT_EQ(firefox.skipped + chromiumResult.skipped, 6);
    EXPECT_EQ(Number(outside + "/linked/places.sqlite", "SELECT count(*) FROM moz_historyvisits"), 2);
    EXPECT_EQ(Number(outside + "/linked/cookies.sqlite", "SELECT count(*) FROM moz_cookies"), 1);
    EXPECT_EQ(Number(outside + "/chromium-profile/History", "SELECT count(*) FROM urls"), 1);
    std::ifstream victim(outside + "/victim");
    std::string text;
    std::getline(victim, text);
    EXPECT_EQ(text, "precious");
    ASSERT_EQ(::unlink((chromium + "/Profile 1/History-journal").c_str()), 0);
    EXPECT_EQ(Number(chromium + "/Profile 1/History", "SELECT count(*) FROM urls"), 1);
    EXPECT_EQ(Number(chromium + "/Profile 3/History", "SELECT count(*) FROM urls"), 1);
}

// The program as a member, as the client starts it, while another member has planted a WAL file in
// a profile folder the member left open to everyone: the member's own profile is cleaned, the
// databases of the open one are not taken.
TEST_F(BrowserTracesTest, AMembersRunCleansItsOwnProfileAndNotOneAnotherMemberCouldWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (drops to two members)";
    constexpr uid_t kMember = 65530;
    FirefoxProfile(ff + "/own.default", home + "/.cache/mozilla/firefox/own.default/cache2");
    FirefoxProfile(ff + "/open.default", home + "/.cache/mozilla/firefox/open.default/cache2");
    Write(ff + "/profiles.ini",
          "[Profile0]\nIsRelative=1\nPath=own.default\n[Profile1]\nIsRelative=1\n"
          "Path=open.default\n");
    ASSERT_EQ(testsupport::Run({"chown", "-R", "65530:65530", home}), 0);
    for (const std::string& d : {dir.Path(), home})
        ASSERT_EQ(::chmod(d.c_str(), 0755), 0);  // as many homes are
    ASSERT_EQ(::chmod((ff + "/open.default").c_str(), 0777), 0);
    const std::string journal = ff + "/open.default/places.sqlite-wal";
    ASSERT_EQ(
        testsupport::RunAsUser(
            {},
            [&] {
                const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::write(fd, "\xd9\xd5\x05\xf9", 4) == 4 ? 0 : 1;
            }),
        0);

    ::setenv("HOME", home.c_str(), 1);  // the program's own environment; the test's is its copy
    const int code =
        testsupport::RunProgramAsUser({kMember, kMember, {}}, {testsupport::BinDir() + "/Brevik"});
    ::unsetenv("HOME");
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(FirefoxCleaned(ff + "/own.default", home + "/.cache/mozilla/firefox/own.default/cache2"));
    ASSERT_EQ(::unlink(journal.c_str()), 0);
    EXPECT_EQ(Number(ff + "/open.default/places.sqlite", "SELECT count(*) FROM moz_historyvisits"), 2);
    EXPECT_EQ(Number(ff + "/open.default/cookies.sqlite", "SELECT count(*) FROM moz_cookies"), 1);
}

}  // namespace
