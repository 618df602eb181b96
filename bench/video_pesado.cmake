# A light copy through the program next to plain ffmpeg with the same arguments (needs ffmpeg on PATH).
zeva_bench(video_pesado_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_pesado_bench.cpp DEPS zeva_cftv)
