# Every-process recording: eBPF programs built with clang and bpftool against libbpf.
# Where those are missing, qrl-extension is built without it.
# (Filled in with the probe.)
