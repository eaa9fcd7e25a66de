# clang for WebAssembly with WASI's C library and libc++ (Debian: clang, lld, wasi-libc,
# libc++-dev-wasm32, libclang-rt-dev-wasm32, which Debian's clang finds without a sysroot).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_EXECUTABLE_SUFFIX ".wasm")
