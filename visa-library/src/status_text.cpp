/*
 * Translates a status code into fixed English text by searching a constant table from top to
 * bottom. Each row pairs a VISA status constant with a string that begins with that constant's own
 * name. The strings are literals, so the returned pointer stays valid for the life of the program
 * and nobody frees it. No state is written, so threads may call it at the same time without a
 * lock. viStatusDesc copies the text to its caller and words its own message when the search finds
 * nothing.
 */
#include "status_text.h"

namespace qor::visa {
namespace {

// One row of the table: the code compared and the text handed out for it. The text is a pointer to
// a literal, so a row owns nothing and copying one would copy no characters.
struct Entry {
    ViStatus status;
    // Copied by viStatusDesc into a buffer of VI_FIND_BUFLEN characters, with the terminating
    // null; a longer text would be cut there.
    const char* text;
};

// The rows follow no numeric order, as success codes also stand among the errors, so the table
// cannot be searched by halves. A status the library starts to return needs a row here, or
// viStatusDesc describes it as unknown. If two rows held the same code, the upper one would win.
const Entry kTexts[] = {
    {VI_SUCCESS, "VI_SUCCESS: Operation completed successfully."},
    {VI_SUCCESS_EVENT_DIS,
     "VI_SUCCESS_EVENT_DIS: Specified event is already disabled for at least one of the specified mechanisms."},
    {VI_SUCCESS_QUEUE_EMPTY, "VI_SUCCESS_QUEUE_EMPTY: Operation completed successfully, but queue was already empty."},
    {VI_SUCCESS_MAX_CNT, "VI_SUCCESS_MAX_CNT: The number of bytes requested was transferred."},
    {VI_WARN_NULL_OBJECT, "VI_WARN_NULL_OBJECT: The specified object reference is uninitialized."},
    {VI_WARN_UNKNOWN_STATUS,
     "VI_WARN_UNKNOWN_STATUS: The status code passed to the operation could not be interpreted."},
    {VI_ERROR_SYSTEM_ERROR, "VI_ERROR_SYSTEM_ERROR: Unknown system error (miscellaneous error)."},
    {VI_ERROR_INV_OBJECT, "VI_ERROR_INV_OBJECT: The given session or object reference is invalid."},
    {VI_ERROR_RSRC_LOCKED, "VI_ERROR_RSRC_LOCKED: The resource is locked by another session."},
    {VI_ERROR_INV_EXPR, "VI_ERROR_INV_EXPR: Invalid expression specified for search."},
    {VI_ERROR_RSRC_NFOUND,
     "VI_ERROR_RSRC_NFOUND: Insufficient location information or resource not present in the system."},
    {VI_ERROR_INV_RSRC_NAME, "VI_ERROR_INV_RSRC_NAME: Invalid resource reference specified. Parsing error."},
    {VI_ERROR_INV_ACC_MODE, "VI_ERROR_INV_ACC_MODE: Invalid access mode."},
    {VI_ERROR_NSUP_ATTR,
     "VI_ERROR_NSUP_ATTR: The specified attribute is not defined or not supported by the referenced resource."},
    {VI_ERROR_NSUP_ATTR_STATE,
     "VI_ERROR_NSUP_ATTR_STATE: The specified state of the attribute is not valid, or is not supported."},
    {VI_ERROR_ATTR_READONLY, "VI_ERROR_ATTR_READONLY: The specified attribute is read-only."},
    {VI_ERROR_BERR, "VI_ERROR_BERR: Bus error occurred during transfer."},
    {VI_ERROR_ALLOC, "VI_ERROR_ALLOC: Insufficient system resources to perform the operation."},
    {VI_ERROR_INV_SPACE, "VI_ERROR_INV_SPACE: Invalid address space specified."},
    {VI_ERROR_INV_OFFSET, "VI_ERROR_INV_OFFSET: Invalid offset specified."},
    {VI_ERROR_INV_WIDTH, "VI_ERROR_INV_WIDTH: Invalid access width specified."},
    {VI_ERROR_NSUP_OFFSET, "VI_ERROR_NSUP_OFFSET: Specified offset is not accessible from this hardware."},
    {VI_ERROR_WINDOW_NMAPPED, "VI_ERROR_WINDOW_NMAPPED: The specified session is not currently mapped."},
    {VI_ERROR_NSUP_OPER, "VI_ERROR_NSUP_OPER: The given session or object reference does not support this operation."},
    {VI_ERROR_NSUP_ALIGN_OFFSET,
     "VI_ERROR_NSUP_ALIGN_OFFSET: The specified offset is not properly aligned for the access width."},
    {VI_ERROR_USER_BUF,
     "VI_ERROR_USER_BUF: A specified user buffer is not valid or cannot be accessed for the required size."},
    {VI_ERROR_NSUP_WIDTH, "VI_ERROR_NSUP_WIDTH: Specified width is not supported by this hardware."},
    {VI_ERROR_INV_PARAMETER, "VI_ERROR_INV_PARAMETER: The value of some parameter is invalid."},
    {VI_ERROR_INV_SIZE, "VI_ERROR_INV_SIZE: Invalid size of window specified."},
    {VI_ERROR_WINDOW_MAPPED, "VI_ERROR_WINDOW_MAPPED: The specified session currently contains a mapped window."},
    {VI_ERROR_NIMPL_OPER, "VI_ERROR_NIMPL_OPER: The given operation is not implemented."},
    {VI_ERROR_INV_LENGTH, "VI_ERROR_INV_LENGTH: Invalid length specified."},
    {VI_SUCCESS_TRIG_MAPPED, "VI_SUCCESS_TRIG_MAPPED: The path from trigSrc to trigDest is already mapped."},
    {VI_SUCCESS_NESTED_SHARED,
     "VI_SUCCESS_NESTED_SHARED: Operation completed successfully, and this session has nested shared locks."},
    {VI_SUCCESS_NESTED_EXCLUSIVE,
     "VI_SUCCESS_NESTED_EXCLUSIVE: Operation completed successfully, and this session has nested exclusive locks."},
    {VI_ERROR_TMO, "VI_ERROR_TMO: Timeout expired before operation completed."},
    {VI_ERROR_CLOSING_FAILED,
     "VI_ERROR_CLOSING_FAILED: Unable to deallocate the previously allocated data structures corresponding to this "
     "session or object reference."},
    {VI_ERROR_INV_LOCK_TYPE, "VI_ERROR_INV_LOCK_TYPE: The specified type of lock is not supported by this resource."},
    {VI_ERROR_INV_ACCESS_KEY,
     "VI_ERROR_INV_ACCESS_KEY: The access key to the resource associated with this session is invalid."},
    {VI_ERROR_INV_SETUP,
     "VI_ERROR_INV_SETUP: Unable to start operation because setup is invalid (due to attributes being set to an "
     "inconsistent state)."},
    {VI_ERROR_LINE_IN_USE, "VI_ERROR_LINE_IN_USE: The specified trigger line is currently in use."},
    {VI_ERROR_TRIG_NMAPPED, "VI_ERROR_TRIG_NMAPPED: The path from trigSrc to trigDest is not currently mapped."},
    {VI_ERROR_INV_MODE, "VI_ERROR_INV_MODE: The value specified by the mode parameter is invalid."},
    {VI_ERROR_SESN_NLOCKED, "VI_ERROR_SESN_NLOCKED: The current session did not have any lock on the resource."},
    {VI_ERROR_INV_LINE, "VI_ERROR_INV_LINE: The value specified by the line parameter is invalid."},
    {VI_ERROR_LIBRARY_NFOUND,
     "VI_ERROR_LIBRARY_NFOUND: A code library required by VISA could not be located or loaded."},
};

}  // namespace

// Compares the whole code for equality, so nothing is inferred from its sign: an error missing
// from the table gets no general error text. VI_SUCCESS is 0 and is found in the first row.
const char* status_text(ViStatus status) {
    for (const Entry& e : kTexts)
        if (e.status == status) return e.text;
    // Null rather than a placeholder text lets viStatusDesc print the number itself and return
    // VI_WARN_UNKNOWN_STATUS.
    return nullptr;
}

}  // namespace qor::visa
