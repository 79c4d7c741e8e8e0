// placeholder
#include "base/ini_reader.h"
namespace larkway::ini {
uint32_t ReadInt(const std::wstring&, const std::wstring&, const std::wstring&, int32_t d) { return static_cast<uint32_t>(d); }
uint32_t ReadString(const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&, wchar_t* b, uint32_t s) { if (b && s) b[0] = 0; return 0; }
uint32_t ReadSectionNames(const std::wstring&, wchar_t* b, uint32_t s) { if (b && s) b[0] = 0; return 0; }
}
