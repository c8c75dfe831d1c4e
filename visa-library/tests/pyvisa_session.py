"""A pyvisa session against a running root, as a user writes it: pyvisa's ctypes backend over
libqorvisa. Usage: pyvisa_session.py LIBQORVISA (QORPXI_ROOT names the root). Exits non-zero on
the first thing that is not as it should be."""
import ctypes
import sys

import pyvisa
from pyvisa import constants

BAR4 = constants.AddressSpace.pxi_bar4

rm = pyvisa.ResourceManager(sys.argv[1])
names = rm.list_resources("PXI?*INSTR")
assert names == ("PXI0::8-0.0::INSTR", "PXI0::10-0.0::INSTR"), names
assert rm.list_resources() == names

info = rm.resource_info("PXI0::10-0.0::INSTR")
assert info.interface_type == constants.InterfaceType.pxi and info.resource_class == "INSTR", info

inst = rm.open_resource("PXI0::10-0.0::INSTR")
assert isinstance(inst, pyvisa.resources.PXIInstrument), type(inst)
assert inst.resource_name == "PXI0::10-0.0::INSTR"
assert inst.get_visa_attribute(constants.VI_ATTR_MANF_NAME) == "QOR Instruments Corporation"
assert inst.get_visa_attribute(constants.VI_ATTR_MODEL_NAME) == "Korvamid"
assert inst.get_visa_attribute(constants.VI_ATTR_MANF_ID) == 0x1B5A
assert inst.get_visa_attribute(constants.VI_ATTR_SLOT) == 14
# On a 64-bit Python pyvisa asks for the window's place by the 64-bit attribute IDs.
assert constants.VI_ATTR_PXI_MEM_BASE_BAR4 == 0x3FFF022C
assert inst.get_visa_attribute(constants.VI_ATTR_PXI_MEM_BASE_BAR4) == 0xD0120000
assert inst.get_visa_attribute(constants.VI_ATTR_PXI_MEM_SIZE_BAR4) == 0x10000

# One register each way, then blocks of them.
inst.write_memory(BAR4, 0x20, 0xCAFE0001, 32)
assert inst.read_memory(BAR4, 0x20, 32) == 0xCAFE0001
inst.move_out(BAR4, 0x40, 4, [11, 22, 33, 44], 32)
assert list(inst.move_in(BAR4, 0x40, 4, 32)) == [11, 22, 33, 44]

# Widths the plug-in does not serve come back as VISA errors.
try:
    inst.read_memory(BAR4, 0x20, 16)
    raise AssertionError("a 16-bit read succeeded")
except pyvisa.VisaIOError as e:
    assert e.error_code == constants.StatusCode.error_nonsupported_width, e

# The mapped window: plain loads and stores that the block transfers see, and the other way round.
lib = inst.visalib
address, status = lib.map_address(inst.session, BAR4, 0x100, 0x100)
assert status == constants.StatusCode.success, status
lib.poke(inst.session, address, 32, 0x5EED0002)
assert inst.read_memory(BAR4, 0x100, 32) == 0x5EED0002
inst.write_memory(BAR4, 0x104, 0x5EED0003, 32)
value, _ = lib.peek(inst.session, ctypes.c_void_p(address.value + 4), 32)
assert value == 0x5EED0003, hex(value)
assert lib.unmap_address(inst.session) == constants.StatusCode.success

inst.close()
rm.close()
print("pyvisa session ok")
