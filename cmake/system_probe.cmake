# Every-process recording: eBPF programs built with clang and bpftool against libbpf.
# Where those are missing, qrl-extension is built without it.
#
# At build time: vmlinux.h is dumped from the build machine's kernel BTF, clang compiles
# src/extension/system/system.bpf.c against it, and bpftool wraps the object in a
# skeleton header that system_probe.cpp includes. The programs are CO-RE: libbpf fits
# them to the running kernel's BTF when they are loaded.

set(QRL_VMLINUX_BTF /sys/kernel/btf/vmlinux CACHE FILEPATH "the kernel BTF that vmlinux.h is made from")
find_program(QRL_BPF_CLANG NAMES clang clang-19 clang-18 clang-17 clang-16 clang-15 clang-14)
find_program(QRL_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin /usr/local/sbin)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(LIBBPF QUIET IMPORTED_TARGET libbpf)
endif()

# The kernel's name for the architecture, as bpf_tracing.h wants it.
set(qrl_bpf_arch "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
  set(qrl_bpf_arch x86)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(qrl_bpf_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(qrl_bpf_arch arm)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ppc64|ppc64le|powerpc)")
  set(qrl_bpf_arch powerpc)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^s390")
  set(qrl_bpf_arch s390)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^riscv")
  set(qrl_bpf_arch riscv)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^loongarch")
  set(qrl_bpf_arch loongarch)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
  set(qrl_bpf_arch mips)
endif()

set(qrl_system_probe_missing "")
if(NOT QRL_BPF_CLANG OR NOT EXISTS "${QRL_BPF_CLANG}")
  list(APPEND qrl_system_probe_missing "clang")
else()
  # A clang without the BPF back end is as good as none.
  execute_process(COMMAND ${QRL_BPF_CLANG} -target bpf -x c -c /dev/null -o /dev/null
    RESULT_VARIABLE qrl_clang_bpf_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT qrl_clang_bpf_result EQUAL 0)
    list(APPEND qrl_system_probe_missing "clang's BPF target")
  endif()
endif()
if(NOT QRL_BPFTOOL OR NOT EXISTS "${QRL_BPFTOOL}")
  list(APPEND qrl_system_probe_missing "bpftool")
endif()
if(NOT LIBBPF_FOUND)
  list(APPEND qrl_system_probe_missing "libbpf (pkg-config libbpf; the libbpf-dev package)")
endif()
if(NOT EXISTS ${QRL_VMLINUX_BTF})
  list(APPEND qrl_system_probe_missing "kernel BTF at ${QRL_VMLINUX_BTF}")
endif()
if(NOT qrl_bpf_arch)
  list(APPEND qrl_system_probe_missing "a known BPF name for ${CMAKE_SYSTEM_PROCESSOR}")
endif()

if(qrl_system_probe_missing)
  list(JOIN qrl_system_probe_missing ", " qrl_missing_text)
  message(STATUS "Every-process recording is left out of qrl-extension: missing ${qrl_missing_text}")
  return()
endif()
message(STATUS "Every-process recording: clang ${QRL_BPF_CLANG}, bpftool ${QRL_BPFTOOL}, libbpf ${LIBBPF_VERSION}")

set(qrl_bpf_dir ${CMAKE_BINARY_DIR}/generated/system_probe)
set(qrl_bpf_source ${CMAKE_SOURCE_DIR}/src/extension/system/system.bpf.c)
set(qrl_bpf_includes "")
foreach(dir ${LIBBPF_INCLUDE_DIRS})
  list(APPEND qrl_bpf_includes -I${dir})
endforeach()

file(MAKE_DIRECTORY ${qrl_bpf_dir})
add_custom_command(OUTPUT ${qrl_bpf_dir}/vmlinux.h
  COMMAND sh -c "'${QRL_BPFTOOL}' btf dump file '${QRL_VMLINUX_BTF}' format c > vmlinux.h.new && mv vmlinux.h.new vmlinux.h"
  WORKING_DIRECTORY ${qrl_bpf_dir}
  COMMENT "Dumping the kernel's types into vmlinux.h"
  VERBATIM)
add_custom_command(OUTPUT ${qrl_bpf_dir}/system.bpf.o
  COMMAND ${QRL_BPF_CLANG} -g -O2 -target bpf -D__TARGET_ARCH_${qrl_bpf_arch} -Wall -Werror
          -I${qrl_bpf_dir} ${qrl_bpf_includes} -c ${qrl_bpf_source} -o ${qrl_bpf_dir}/system.bpf.o
  DEPENDS ${qrl_bpf_source} ${qrl_bpf_dir}/vmlinux.h
  COMMENT "Compiling the every-process probe's BPF programs"
  VERBATIM)
add_custom_command(OUTPUT ${qrl_bpf_dir}/system.skel.h
  COMMAND sh -c "'${QRL_BPFTOOL}' gen skeleton system.bpf.o name system_bpf > system.skel.h.new && mv system.skel.h.new system.skel.h"
  DEPENDS ${qrl_bpf_dir}/system.bpf.o
  WORKING_DIRECTORY ${qrl_bpf_dir}
  COMMENT "Generating the BPF skeleton system.skel.h"
  VERBATIM)
add_custom_target(qrl_system_probe_skeleton DEPENDS ${qrl_bpf_dir}/system.skel.h)

add_dependencies(qrl_extension qrl_system_probe_skeleton)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/extension/system/system_probe.cpp
  PROPERTIES OBJECT_DEPENDS ${qrl_bpf_dir}/system.skel.h)
target_include_directories(qrl_extension PRIVATE ${qrl_bpf_dir})
target_compile_definitions(qrl_extension PRIVATE QRL_HAVE_SYSTEM_PROBE)
# A static-only libbpf needs what it uses itself (libelf, zlib) on the link line too.
find_library(QRL_LIBBPF_SHARED NAMES libbpf.so HINTS ${LIBBPF_LIBRARY_DIRS})
if(QRL_LIBBPF_SHARED)
  set(qrl_libbpf_link PkgConfig::LIBBPF)
else()
  set(qrl_libbpf_link ${LIBBPF_STATIC_LDFLAGS})
endif()
target_link_libraries(qrl_extension PUBLIC ${qrl_libbpf_link})
target_link_libraries(qrl_extension_layer_check PRIVATE ${qrl_libbpf_link})
