// The platform-free rules of the controller system module driver: which vendor, model, name and
// controller it serves, how one SMBus transaction is put into the host driver's block and taken
// out again, which status a Win32 error becomes, and what each link information field holds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qorpxi/smbhost_ioctl.h"

namespace qor::smdu {

inline constexpr char kVendor[] = "QOR Instruments Corporation";
inline constexpr char kModelText[] = "KQE-8426";  // the model table's one model, number 0
inline constexpr size_t kModelLength = sizeof(kModelText) - 1;
inline constexpr int kModelNone = -1;
inline constexpr int kMaxModules = 32;
inline constexpr size_t kTextSize = 100;  // name and address information, with the terminator

bool vendor_supported(const char* vendor);
// The model number of a model (or module name) argument: 0 when its first 8 characters are exactly
// "KQE-8426" (so "KQE-8426_1" matches, "kqe-8426" does not), else -1.
int model_number(const char* model);

// Case-insensitive (ASCII) comparisons, as the address information lookup and the controller test
// use them.
bool same_text_nocase(const char* a, const char* b);
bool prefix_nocase(const char* text, const char* prefix, size_t length);
void to_upper(char* text, size_t size);

// The controller test on the SMBIOS product name: upper-cased in place, then the text from the first
// occurrence of the model text's first character must start with the model text.
bool product_is_controller(char* productName, size_t size);

// The status of a failed device control's Win32 error; `mapped` is false for the errors the table
// does not hold (they become SM_ERROR_INTERNAL).
int32_t error_status(uint32_t error, bool* mapped);

// Fills a zeroed block for one transaction, or refuses it (SM_ERROR_INVALID_PARAMETER) before any
// device control: protocol above 9, a missing buffer, too few bytes to write, a block write longer
// than 32 bytes.
int32_t build_request(int32_t protocol, int32_t address, int32_t command, int32_t pec, int32_t wrBufCount,
                      const uint8_t* wrBuf, bool haveRdBuf, SMBHOST_REQUEST& block);
// Stores the reply: the read count (when the caller gave a variable for it) and the bytes the
// protocol returns (when the caller gave a buffer).
void copy_reply(int32_t protocol, const SMBHOST_REQUEST& block, int32_t* rdBufCount, uint8_t* rdBuf);

// Link information fields.
bool field_is_constant(int32_t field);                               // 0 to 5: answered without the host driver
bool field_needs_links(int32_t field);                               // 100 to 108: from the link table
int32_t constant_field(int32_t field);                               // 8 for fields 0 and 1, 4 for 2 to 5
int32_t link_field(int32_t field, const SMBHOST_LINK_TABLE& table);  // -1 for a link not present
// The field's name as the log gives it ("MaxLink1WidthIn2LinkMode"...), null for an unknown field.
const char* field_line_format(int32_t field);

// "QORSMBUS::bus::device::function::fourth".
void format_address_info(char* out, size_t size, unsigned bus, unsigned device, unsigned function, unsigned fourth);

}  // namespace qor::smdu
