// A PKCS#11 module that never answers once asked for its slots, as a module in front of a hung
// card daemon does. Loading and C_Initialize answer; C_GetSlotList first creates the file that
// SILENT_TOKEN_MARK names (so that a test sees the call arrived), then blocks for good.
#include <fcntl.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

CK_RV Initialize(CK_VOID_PTR) { return CKR_OK; }
CK_RV Finalize(CK_VOID_PTR) { return CKR_OK; }

CK_RV GetInfo(CK_INFO_PTR info) {
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 20};
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    std::memset(info->libraryDescription, ' ', sizeof info->libraryDescription);
    return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR) {
    if (const char* mark = std::getenv("SILENT_TOKEN_MARK")) {
        const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    for (;;) ::pause();
}

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

CK_FUNCTION_LIST functions = [] {
    CK_FUNCTION_LIST f{};
    f.version = {2, 20};
    f.C_Initialize = Initialize;
    f.C_Finalize = Finalize;
    f.C_GetInfo = GetInfo;
    f.C_GetFunctionList = GetFunctionList;
    f.C_GetSlotList = GetSlotList;
    return f;
}();

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    *list = &functions;
    return CKR_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return GetFunctionList(list);
}
