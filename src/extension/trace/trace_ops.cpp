// The follow source as the server sees it.
#include "extension/event_source.h"

const SourceOps g_follow_source = {
    "follow",           source_new_client,      source_subscribe, source_delete_client, source_retain_message,
    source_release_message, source_probe, source_traced_process_count,
};
