#include "app/app_launch.h"

AppLaunchRequest app_launch_parse_url(Str) { return AppLaunchRequest{APP_LAUNCH_NONE, 0}; }
bool app_launch_answer(I64, bool) { return false; }
void app_install_cli_tool(Str) {}
bool app_instance_socket_path(Arena *, Str *, Str *) { return false; }
bool app_instance_hand_off(Str, Str) { return false; }
bool app_instance_listen(Str, AppInstanceUrlFunc *, void *) { return false; }
