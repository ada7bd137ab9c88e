// The playback service's module (quorel-playback-service.so): the executable
// loads it when the command line starts the playback service, the one
// service that renders, and runs the whole entry here with the service's
// start in place.

#include "entry.hpp"
#include "process/service/service.hpp"
#include "service/services/playback/playback.hpp"

extern "C" __attribute__((visibility("default"))) int quorel_playback_service_main(int argc, char** argv) {
    quorel::process::service::set_playback_start(&quorel::service::services::playback::start);
    return quorel::main(argc, argv, nullptr);
}
