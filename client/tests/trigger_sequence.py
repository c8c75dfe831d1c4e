# A client we did not write: Python's ctypes loads the trigger manager DLL and runs a reserve,
# route, line information and clear sequence. Usage: trigger_sequence.py DLL LABEL
import ctypes
import sys

dll = ctypes.CDLL(sys.argv[1])
label = sys.argv[2].encode()
i32 = ctypes.c_int32


def check(what, got, want):
    if got != want:
        print(f"{what}: got {got}, want {want}")
        sys.exit(1)


handle = i32(-99)
check("OpenChassis", dll.PXISA_ChassisTrig_OpenChassis(1, label, ctypes.byref(handle)), 0)
h = handle.value
check("SetReservation", dll.PXISA_ChassisTrig_SetReservation(h, 3, 6, 1), 0)
check("SetReservation again", dll.PXISA_ChassisTrig_SetReservation(h, 3, 6, 1), -5)
check("SetRoute", dll.PXISA_ChassisTrig_SetRoute(h, 2, 6, 3, 6), 0)

state, bus, line = i32(-99), i32(-99), i32(-99)
owner = ctypes.create_string_buffer(b"\xab" * 256, 256)
check("GetLineInformation", dll.PXISA_ChassisTrig_GetLineInformation(
    h, 3, 6, ctypes.byref(state), ctypes.byref(bus), ctypes.byref(line), owner), 0)
check("state", state.value, 2)
check("source", (bus.value, line.value), (2, 6))
check("owner", owner.value, label)

check("ClearAllRoutesAndReservations", dll.PXISA_ChassisTrig_ClearAllRoutesAndReservations(h), 0)
check("GetLineInformation after clear", dll.PXISA_ChassisTrig_GetLineInformation(
    h, 3, 6, ctypes.byref(state), None, None, owner), 0)
check("state after clear", state.value, 0)
check("owner after clear", owner.value, b"")
dll.PXISA_ChassisTrig_CloseChassis(h)
check("SetRoute after close", dll.PXISA_ChassisTrig_SetRoute(h, 2, 6, 3, 6), -3)
print("sequence ok")
