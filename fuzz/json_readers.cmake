# Every reader of JSON text from outside (./json_readers_fuzz -max_total_time=60): the reader itself,
# second-start messages, settings and window-state files, the update feed, the local service's
# answers and the light-copy recipe.
zeva_fuzz(json_readers_fuzz DEPS zeva_shell zeva_local_bridge zeva_cftv)
