/*
 * Makes the decisions that need no device: matching model and product text, translating errors,
 * packing SMBus transfers and answering field queries. A transfer starts in build_request and ends
 * in copy_reply, which must get the same protocol and the block the driver filled in. For fields,
 * the two range predicates tell whether constant_field or link_field applies and belong before
 * either. No state is kept between calls.
 */
#include "smdu_core.h"

#include <stdio.h>
#include <string.h>

#include "qorpxi/pxisa_sysmodule.h"

namespace qor::smdu {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

}  // namespace

bool vendor_supported(const char* vendor) { return vendor && strcmp(vendor, kVendor) == 0; }

// Case matters here, unlike in the product test. A match is 0, so callers must compare with
// kModelNone rather than test for nonzero.
int model_number(const char* model) { return model && strncmp(model, kModelText, kModelLength) == 0 ? 0 : kModelNone; }

bool same_text_nocase(const char* a, const char* b) {
    if (!a || !b) return false;
    for (; *a && *b; ++a, ++b)
        if (upper(*a) != upper(*b)) return false;
    // The loop stops once either text ends; this is true only when both ended, so "ab" and "abc"
    // differ.
    return *a == *b;
}

bool prefix_nocase(const char* text, const char* prefix, size_t length) {
    if (!text || !prefix) return false;
    for (size_t i = 0; i < length; ++i) {
        if (upper(text[i]) != upper(prefix[i])) return false;
        // A prefix that ends before length counts as matched. A text that ends sooner has already
        // failed above, its terminator differing from the prefix character.
        if (!prefix[i]) return true;
    }
    return true;
}

void to_upper(char* text, size_t size) {
    for (size_t i = 0; i < size && text[i]; ++i) text[i] = upper(text[i]);
}

// Changes the caller's buffer. Upper-casing comes before strchr because that search is
// case-sensitive. The match is tried at the first occurrence of the opening letter and not at
// later ones.
bool product_is_controller(char* productName, size_t size) {
    if (!productName || size == 0) return false;
    productName[size - 1] = '\0';  // the driver's text is not trusted to be terminated
    to_upper(productName, size);
    const char* first = strchr(productName, kModelText[0]);
    return first && prefix_nocase(first, kModelText, kModelLength);
}

// mapped may be null; it separates a listed code from the SM_ERROR_INTERNAL fallback.
int32_t error_status(uint32_t error, bool* mapped) {
    if (mapped) *mapped = true;
    switch (error) {
    case 31: return SM_ERROR_TRANSACTION_FAILED;
    case 87: return SM_ERROR_INVALID_PARAMETER;
    case 121: return SM_ERROR_TIMEOUT;
    case 170: return SM_ERROR_BUSY;
    case 1117: return SM_ERROR_DEVICE;
    default:
        if (mapped) *mapped = false;
        return SM_ERROR_INTERNAL;
    }
}

// Rejects a missing buffer or short count before anything reaches the driver. Zeroing first keeps
// stale stack bytes out of unused data.
int32_t build_request(int32_t protocol, int32_t address, int32_t command, int32_t pec, int32_t wrBufCount,
                      const uint8_t* wrBuf, bool haveRdBuf, SMBHOST_REQUEST& block) {
    memset(&block, 0, sizeof(block));
    block.protocol = uint32_t(protocol);
    block.address = uint32_t(address);
    block.command = uint32_t(command);
    block.pec = uint32_t(pec);
    block.count = 1;
    switch (protocol) {
    case SMBUS_QUICK_COMMAND: return SM_SUCCESS;
    case SMBUS_SEND_BYTE:
    case SMBUS_WRITE_BYTE:
        if (!wrBuf) return SM_ERROR_INVALID_PARAMETER;
        // Clears bit 0 of the address, so 0xA1 is sent as 0xA0.
        block.address &= ~1u;
        block.data[0] = wrBuf[0];
        return SM_SUCCESS;
    case SMBUS_RECEIVE_BYTE:
    case SMBUS_READ_BYTE:
    case SMBUS_BLOCK_READ: return haveRdBuf ? SM_SUCCESS : SM_ERROR_INVALID_PARAMETER;
    case SMBUS_READ_WORD:
        if (!haveRdBuf) return SM_ERROR_INVALID_PARAMETER;
        block.count = 2;
        return SM_SUCCESS;
    case SMBUS_PROCESS_CALL:
        if (!haveRdBuf) return SM_ERROR_INVALID_PARAMETER;
        // A process call both writes and reads a word, so it also needs the two-byte write checks
        // below.
        [[fallthrough]];
    case SMBUS_WRITE_WORD:
        if (wrBufCount < 2 || !wrBuf) return SM_ERROR_INVALID_PARAMETER;
        block.data[0] = wrBuf[0];
        block.data[1] = wrBuf[1];
        block.count = 2;
        return SM_SUCCESS;
    case SMBUS_BLOCK_WRITE:
        // A count of zero is accepted, but wrBuf must be non-null even then.
        if (wrBufCount < 0 || wrBufCount > SMBUS_BLOCK_MAX || !wrBuf) return SM_ERROR_INVALID_PARAMETER;
        memcpy(block.data, wrBuf, size_t(wrBufCount));
        block.count = uint32_t(wrBufCount);
        return SM_SUCCESS;
    default: return SM_ERROR_INVALID_PARAMETER;
    }
}

// The count is delivered even without a data buffer. rdBuf needs room for one byte, two, or up to
// SMBUS_BLOCK_MAX, depending on the protocol.
void copy_reply(int32_t protocol, const SMBHOST_REQUEST& block, int32_t* rdBufCount, uint8_t* rdBuf) {
    if (rdBufCount) *rdBufCount = int32_t(block.count);
    if (!rdBuf) return;
    switch (protocol) {
    case SMBUS_QUICK_COMMAND:
    case SMBUS_RECEIVE_BYTE:
    case SMBUS_READ_BYTE: rdBuf[0] = block.data[0]; break;
    case SMBUS_READ_WORD:
    case SMBUS_PROCESS_CALL:
        rdBuf[0] = block.data[0];
        rdBuf[1] = block.data[1];
        break;
    case SMBUS_BLOCK_READ:
        // The interface promises at most 32 bytes, whatever count the driver reports.
        if (block.count > 0) memcpy(rdBuf, block.data, block.count < SMBUS_BLOCK_MAX ? block.count : SMBUS_BLOCK_MAX);
        break;
    default: break;
    }
}

bool field_is_constant(int32_t field) { return field >= MaxLink1WidthIn2LinkMode && field <= MaxLink4WidthIn4LinkMode; }

bool field_needs_links(int32_t field) {
    return field >= NumberOfValidLinks && field <= Link4BusParentBridgeSubordinateBusNumber;
}

// Expects a field that passed field_is_constant, since every larger value would get 4.
int32_t constant_field(int32_t field) { return field <= MaxLink2WidthIn2LinkMode ? 8 : 4; }

// Expects a field that passed field_needs_links, as the table index is computed from it.
// Link3BusNumber gives link 2; with a count of 2 the test 2 < 3 holds and the answer is -1.
int32_t link_field(int32_t field, const SMBHOST_LINK_TABLE& table) {
    const uint32_t n = table.count;
    if (field == NumberOfValidLinks) return int32_t(n);
    const bool secondary = field <= Link4BusNumber;
    const int link = secondary ? field - Link1BusNumber : field - Link1BusParentBridgeSubordinateBusNumber;
    // Links 1 and 2 are always answered from the table; 3 and 4 only when the switch has them.
    if (link >= 2 && n < uint32_t(link + 1)) return -1;
    const SMBHOST_LINK_ENTRY& e = table.entries[link];
    return secondary ? e.secondaryBus : e.subordinateBus;
}

// Returns null for an unlisted field, so check before using it as a format. Each string takes one
// int.
const char* field_line_format(int32_t field) {
    switch (field) {
    case 0: return "  MaxLink1WidthIn2LinkMode = [%d].";
    case 1: return "  MaxLink2WidthIn2LinkMode = [%d].";
    case 2: return "  MaxLink1WidthIn4LinkMode = [%d].";
    case 3: return "  MaxLink2WidthIn4LinkMode = [%d].";
    case 4: return "  MaxLink3WidthIn4LinkMode = [%d].";
    case 5: return "  MaxLink4WidthIn4LinkMode = [%d].";
    case 100: return "  NumberOfValidLinks = [%d].";
    case 101: return "  Link1BusNumber = [%d].";
    case 102: return "  Link2BusNumber = [%d].";
    case 103: return "  Link3BusNumber = [%d].";
    case 104: return "  Link4BusNumber = [%d].";
    case 105: return " Link1BusParentBridgeSubordinateBusNumber = [%d]";
    case 106: return "  Link2BusParentBridgeSubordinateBusNumber = [%d].";
    case 107: return "  Link3BusParentBridgeSubordinateBusNumber = [%d].";
    case 108: return "  Link4BusParentBridgeSubordinateBusNumber = [%d].";
    default: return nullptr;
    }
}

// Text too long for size is cut but still terminated, provided size is not zero.
void format_address_info(char* out, size_t size, unsigned bus, unsigned device, unsigned function, unsigned fourth) {
    snprintf(out, size, "QORSMBUS::%u::%u::%u::%u", bus, device, function, fourth);
}

}  // namespace qor::smdu
