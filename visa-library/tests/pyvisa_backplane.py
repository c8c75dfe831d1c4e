"""A pyvisa session on a chassis' trigger backplane, as a user writes it: pyvisa's ctypes backend
over libqorvisa. Usage: pyvisa_backplane.py LIBQORVISA MODE QOR_MACHINE (QORPXI_ROOT names the
root). MODE "map": list and open PXI0::1::BACKPLANE, route 1:4 -> 2:4, see bridge 0 pass line 4
upward, unmap, see it pass nothing. MODE "refused": another session holds 2:4; this one's map onto
it is refused, while 1:3 -> 2:3 maps and unmaps. Exits non-zero on the first thing that is not as
it should be. MODE "leak": map 1:4 -> 2:4 and end without closing anything."""
import os
import subprocess
import sys

import pyvisa
from pyvisa import constants

lib, mode, qor_machine = sys.argv[1:4]


def bridge0():
    out = subprocess.run([qor_machine, "--root", os.environ["QORPXI_ROOT"], "bridges"],
                         capture_output=True, text=True, check=True).stdout
    return out.splitlines()[0]


rm = pyvisa.ResourceManager(lib)
assert "PXI0::1::BACKPLANE" in rm.list_resources("?*"), rm.list_resources("?*")
assert rm.list_resources("?*::BACKPLANE") == ("PXI0::1::BACKPLANE",), rm.list_resources("?*::BACKPLANE")
bp = rm.open_resource("PXI0::1::BACKPLANE")
assert isinstance(bp, pyvisa.resources.pxi.PXIBackplane), type(bp)
assert bp.manufacturer_name == "QOR Instruments Corporation", bp.manufacturer_name
assert bp.get_visa_attribute(constants.VI_ATTR_PXI_CHASSIS) == 1
bp.set_visa_attribute(constants.VI_ATTR_PXI_SRC_TRIG_BUS, 1)
bp.set_visa_attribute(constants.VI_ATTR_PXI_DEST_TRIG_BUS, 2)
visa = rm.visalib
ttl3, ttl4 = constants.InputTriggerLine.ttl3, constants.InputTriggerLine.ttl4

if mode == "map":
    assert bridge0().startswith("register 0x1C = 0xff"), bridge0()
    assert visa.map_trigger(bp.session, ttl4, ttl4, 0) == constants.StatusCode.success
    assert bridge0().startswith("register 0x1C = 0xef00"), bridge0()
    assert visa.unmap_trigger(bp.session, ttl4, ttl4) == constants.StatusCode.success
    assert bridge0().startswith("register 0x1C = 0xff"), bridge0()
elif mode == "refused":
    try:
        visa.map_trigger(bp.session, ttl4, ttl4, 0)
        raise AssertionError("a map onto a line another session holds succeeded")
    except pyvisa.VisaIOError as e:
        assert e.error_code == constants.StatusCode.error_resource_locked, e
    assert visa.map_trigger(bp.session, ttl3, ttl3, 0) == constants.StatusCode.success
    assert visa.unmap_trigger(bp.session, ttl3, ttl3) == constants.StatusCode.success
elif mode == "leak":
    assert visa.map_trigger(bp.session, ttl4, ttl4, 0) == constants.StatusCode.success
    print("pyvisa backplane ok", flush=True)
    os._exit(0)
else:
    raise SystemExit("unknown mode " + mode)

bp.close()
rm.close()
print("pyvisa backplane ok")
