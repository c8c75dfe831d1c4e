# The file version record of smbhost64.sys (QORPXIeSMDu logs it), given once for both builds.
set(SMBHOST64_VERSION_INFO VERSION 0.9.7.0 COMPANY "QOR Instruments" DESCRIPTION "SMBus host driver"
  PRODUCT "QOR PXI host software")
