// QORPXITrigMgrSvc: the trigger manager service and the tool that installs and controls it.
#include "qorsvc/service_host.h"

int main(int argc, char** argv) { return qor::svc::service_program(argc, argv); }
