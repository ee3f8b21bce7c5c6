// Client certificates from the current user's certificate store: PEM and PKCS#12 files in the
// user's own place (root's runs: the machine's folder), and the certificates of the PKCS#11
// tokens the user registered, whose keys sign inside the token. Found by common name and serial;
// otherwise (or when asked to) the user chooses through the owner's prompt.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cert_text.h"
#include "cert_token.h"
#include "platform/machine_root.h"
#include "platform/secure_dir.h"
#include "platform/user_place.h"
#include "ssl_engine.h"
#include "tamberk/cert_prompt.h"
#include "tls_log.h"

namespace fs = std::filesystem;

namespace tamberk {

namespace {

// One certificate of the store: from a file (with the key kept there, if any) or from a token.
struct StoreEntry {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::string place;  // the file's name or the token's label
    std::string where;  // as logged: "store: FILE" or "token: LABEL"
    const TokenSet::Certificate* token = nullptr;
    StoreEntry() = default;
    StoreEntry(StoreEntry&& o) noexcept
        : cert(std::exchange(o.cert, nullptr)),
          key(std::exchange(o.key, nullptr)),
          place(std::move(o.place)),
          where(std::move(o.where)),
          token(o.token) {}
    StoreEntry& operator=(StoreEntry&&) = delete;
    ~StoreEntry() {
        if (!token) X509_free(cert);
        EVP_PKEY_free(key);
    }
};

bool Extension(const fs::path& path, std::initializer_list<const char*> names) {
    std::string ext = path.extension().string();
    return std::any_of(names.begin(), names.end(),
                       [&](const char* n) { return strcasecmp(ext.c_str(), n) == 0; });
}

// A certificate with its chain and key is a few kilobytes; a store file far larger is no
// certificate of a logon, and reading it whole would take that much memory.
constexpr off_t kMaxStoreFileBytes = 1024 * 1024;

// A file of the store, opened without following a link. A member's store takes only the
// member's own files that nobody else may change: what another user could have put or changed
// there is never used.
FILE* OpenStoreFile(const fs::path& path, bool ownOnly) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular || (ownOnly && (st.st_uid != ::geteuid() || st.st_nlink != 1 || (st.st_mode & 022) != 0))) {
        if (regular)
            TLS_LOG(kLogError, "[ChooseCertificate] %s is not the user's own, not used", path.c_str());
        ::close(fd);
        return nullptr;
    }
    if (st.st_size > kMaxStoreFileBytes) {
        TLS_LOG(kLogError,
                "[ChooseCertificate] %s holds %lld bytes, more than a store file may (%lld), not used",
                path.c_str(), static_cast<long long>(st.st_size), static_cast<long long>(kMaxStoreFileBytes));
        ::close(fd);
        return nullptr;
    }
    FILE* f = ::fdopen(fd, "rb");
    if (!f) ::close(fd);
    return f;
}

EVP_PKEY* ReadKeyFile(const fs::path& path, bool ownOnly) {
    FILE* f = OpenStoreFile(path, ownOnly);
    if (!f) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>(""));
    std::fclose(f);
    return key;
}

bool LoadEntry(const fs::path& path, bool ownOnly, StoreEntry* entry) {
    entry->place = path.filename().string();
    entry->where = "store: " + entry->place;
    FILE* f = OpenStoreFile(path, ownOnly);
    if (!f) return false;
    if (Extension(path, {".p12", ".pfx"})) {
        PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
        std::fclose(f);
        if (!p12) return false;
        bool ok = PKCS12_parse(p12, "", &entry->key, &entry->cert, nullptr) == 1 ||
                  PKCS12_parse(p12, nullptr, &entry->key, &entry->cert, nullptr) == 1;
        PKCS12_free(p12);
        return ok && entry->cert;
    }
    entry->cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!entry->cert) return false;
    entry->key = ReadKeyFile(path, ownOnly);
    if (!entry->key) {
        fs::path sibling = path;
        entry->key = ReadKeyFile(sibling.replace_extension(".key"), ownOnly);
    }
    return true;
}

// The store's folder: the machine's for root, else "certstore" in the user's own place (made
// 0700 on first use, refused when it is not the user's own).
std::string StoreFolder() {
    if (!platform::UsesUserPlace()) return platform::CertStoreDir();
    std::string error;
    const std::string place = platform::UserPlace(&error);
    const std::string folder = place.empty() ? std::string() : place + "/certstore";
    if (folder.empty() || !platform::EnsureSecureDir(folder, platform::SecureDirRule{0700}, &error)) {
        TLS_LOG(kLogError, "[ChooseCertificate] the user's certificate store is refused: %s", error.c_str());
        return {};
    }
    return folder;
}

void ReadFolder(std::vector<StoreEntry>* entries) {
    const std::string folder = StoreFolder();
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (Extension(e.path(), {".pem", ".crt", ".cer", ".p12", ".pfx"})) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    const bool ownOnly = platform::UsesUserPlace();
    for (const auto& file : files) {
        StoreEntry entry;
        if (LoadEntry(file, ownOnly, &entry))
            entries->push_back(std::move(entry));
        else
            ERR_clear_error();
    }
}

// Day-granular validity against today's UTC date.
bool ValidToday(const X509* cert) {
    std::time_t now = std::time(nullptr);
    std::tm today{};
    gmtime_r(&now, &today);
    auto day = [](const std::tm& t) { return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday; };
    std::tm from{}, to{};
    if (ASN1_TIME_to_tm(X509_get0_notBefore(cert), &from) != 1 ||
        ASN1_TIME_to_tm(X509_get0_notAfter(cert), &to) != 1)
        return false;
    return day(today) >= day(from) && day(today) <= day(to);
}

std::string UtcText(const ASN1_TIME* time) {
    std::tm t{};
    if (!time || ASN1_TIME_to_tm(time, &t) != 1) return "[invalid date]";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &t);
    return text;
}

// The first entry whose common name contains the wanted one and whose serial is `serial`; -1.
int FindNamed(const std::vector<StoreEntry>& entries, const char* subject, const char* serial) {
    const char* cn = strstr(subject, "CN=");
    const std::string wanted = cn ? std::string(cn + 3).substr(0, 127) : std::string();
    if (wanted.empty()) return -1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string name = CommonName(X509_get_subject_name(entries[i].cert));
        if (name.find(wanted) != std::string::npos &&
            strcasecmp(SerialHex(entries[i].cert).c_str(), serial) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

int AskUser(const std::vector<StoreEntry>& entries, TwCertificatePrompt* prompt) {
    if (!prompt || entries.empty()) {
        TLS_LOG(kLogError, "[ChooseCertificate] %s",
                entries.empty() ? "the store holds no certificate" : "nobody to choose a certificate");
        return -1;
    }
    std::vector<TwCertificateChoice> choices;
    for (const auto& e : entries)
        choices.push_back({NameText(X509_get_subject_name(e.cert)), NameText(X509_get_issuer_name(e.cert)),
                           SerialHex(e.cert), UtcText(X509_get0_notBefore(e.cert)),
                           UtcText(X509_get0_notAfter(e.cert)), e.place, e.token != nullptr});
    const int chosen = prompt->ChooseCertificate(choices);
    if (chosen < 0 || chosen >= static_cast<int>(entries.size())) {
        TLS_LOG(kLogInfo, "[ChooseCertificate] the user chose no certificate");
        return -1;
    }
    return chosen;
}

}  // namespace

namespace {

// The user's choice among the store's entries, the token's PIN asked when its key needs one; the
// result of ChooseCertificate.
int ChooseAndInstall(SSL_CTX* ctx, const char* subject, const char* serial, unsigned char pick,
                     TwCertificatePrompt* prompt, const TokenCallBound& bound,
                     std::shared_ptr<TokenSet>* kept) {
    std::vector<StoreEntry> entries;
    ReadFolder(&entries);
    const bool named = pick && subject && serial;
    int index = named ? FindNamed(entries, subject, serial) : -1;
    std::shared_ptr<TokenSet> tokens;
    const auto cancelled = [&] { return bound.cancel && bound.cancel->IsSet(); };
    if (index < 0) {
        // Tokens are opened only when no file serves: a logon with a file loads no module.
        tokens = TokenSet::Open(bound);
        if (tokens->LastCall() == TokenSet::CallEnd::kSilent) return TW_CERT_CHOOSE_TOKEN_SILENT;
        if (tokens->LastCall() == TokenSet::CallEnd::kCancelled || cancelled()) return TW_CERT_CHOOSE_FAILED;
        for (const auto& c : tokens->Certificates()) {
            StoreEntry entry;
            entry.cert = c.cert;
            entry.token = &c;
            entry.place = c.token;
            entry.where = "token: " + c.token;
            entries.push_back(std::move(entry));
        }
        if (named) index = FindNamed(entries, subject, serial);
        if (named && index < 0)
            TLS_LOG(kLogError, "[ChooseCertificate] no certificate for %s with serial %s", subject, serial);
        if (index < 0 && !cancelled()) index = AskUser(entries, prompt);
    }
    if (index < 0) return TW_CERT_CHOOSE_FAILED;
    StoreEntry& entry = entries[static_cast<std::size_t>(index)];
    if (!ValidToday(entry.cert)) {
        TLS_LOG(kLogError, "[ChooseCertificate] %s is not valid today", entry.where.c_str());
        return TW_CERT_CHOOSE_NOT_VALID_TODAY;
    }
    bool pinRefused = false;
    if (entry.token && !cancelled()) entry.key = tokens->PrivateKey(*entry.token, prompt, &pinRefused);
    if (pinRefused) return TW_CERT_CHOOSE_PIN_REFUSED;
    if (tokens && tokens->LastCall() == TokenSet::CallEnd::kSilent) return TW_CERT_CHOOSE_TOKEN_SILENT;
    if (!entry.key || SSL_CTX_use_certificate(ctx, entry.cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, entry.key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        TLS_LOG(kLogError, "[ChooseCertificate] %s has no usable private key", entry.where.c_str());
        ERR_clear_error();
        return TW_CERT_CHOOSE_FAILED;
    }
    // The context's key signs through the token: the token stays open as long as the context.
    if (entry.token) *kept = tokens;
    TLS_LOG(kLogInfo, "[ChooseCertificate] client certificate %s installed", entry.where.c_str());
    return TW_CERT_CHOOSE_OK;
}

}  // namespace

int TwSslEngine::ChooseCertificate(const char* subject, const char* serial, unsigned char pick,
                                   TwCertificatePrompt* prompt, const TokenCallBound& bound) {
    if (!m_ctx) return TW_CERT_CHOOSE_FAILED;
    std::shared_ptr<TokenSet> kept;
    const int result = ChooseAndInstall(m_ctx, subject, serial, pick, prompt, bound, &kept);
    if (kept) m_tokens = kept;
    return result;
}

}  // namespace tamberk
