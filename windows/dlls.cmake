# The user-mode DLLs built at either bitness: QORPXITrigMgr, QORPXIeTMDu, QORPXIeSMDu, QORPXIeC and
# QORPXIeP ship at 32 bits, ZNDPXIeSMu at both.
qor_add_pe_dll(qorpxitrigmgr QORPXITrigMgr.dll EXPORTS ${root}/client/exports.txt
  SOURCES ${QORPXITRIGMGR_SOURCES} ${QORTRIGCLIENT_CORE_SOURCES}
  INCLUDES ${root}/client/include ${root}/client/src
  LIBS advapi32 ws2_32 mswsock)

qor_add_pe_dll(qorpxietmdu QORPXIeTMDu.dll EXPORTS ${root}/pxie-trigger/exports.txt
  SOURCES ${QORPXIETMDU_SOURCES} ${QORPXIETMD_CORE_SOURCES} ${QORPXIE_LOGIC_SOURCES} ${QOR_MYLOGGER_SOURCES}
  INCLUDES ${root}/pxie-trigger/src ${root}/client/include ${root}/common/trigger-bridge/include
    ${root}/drivers/trigger-state/include
    ${root}/common/logger/include ${root}/sysmodule/controller/include
  LIBS advapi32 shell32)

qor_add_pe_dll(qorpxiesmdu QORPXIeSMDu.dll EXPORTS ${root}/sysmodule/controller/exports.txt
  SOURCES ${QORPXIESMDU_SOURCES} ${QORPXIESMDU_CORE_SOURCES} ${QOR_MYLOGGER_SOURCES}
  INCLUDES ${root}/sysmodule/controller/src ${root}/sysmodule/controller/include
    ${root}/common/logger/include ${root}/drivers/smbus/include
  LIBS advapi32 version)

qor_add_pe_dll(zndpxiesmu ZNDPXIeSMu.dll EXPORTS ${root}/sysmodule/chassis/exports.txt
  SOURCES ${ZND_SOURCES}
  INCLUDES ${root}/sysmodule/chassis/src ${root}/sysmodule/controller/include)

qor_add_pe_dll(qorpxiec QORPXIeC.dll EXPORTS ${root}/enum/chassis/exports.txt
  SOURCES ${QORPXIEC_SOURCES} ${QORPXIEC_CORE_SOURCES}
  INCLUDES ${root}/enum/chassis/include ${root}/enum/chassis/src
  LIBS setupapi cfgmgr32)

qor_add_pe_dll(qorpxiep QORPXIeP.dll DEF_FROM ${root}/enum/peripheral/src/QORPXIeP.cpp
  SOURCES ${QORPXIEP_SOURCES} ${QORPXIEP_CORE_SOURCES}
  INCLUDES ${root}/enum/peripheral/include ${root}/enum/peripheral/src ${root}/drivers/instrument/include
  LIBS setupapi)
