# Parquet export of the backup store: the Arrow/Parquet C++ libraries that ship inside the
# pyarrow wheel of the project's virtualenv. Only the export unit (and its test, which reads
# the files back) sees their headers.
set(QV_PARQUET_UNIT ${CMAKE_SOURCE_DIR}/src/backup_store/parquet_export.cpp)
# The interpreter the module is built for (scikit-build-core passes it; in an isolated `pip install .` only it sees
# the build environment's pyarrow), else the project's virtualenv.
set(QV_PYARROW_PYTHON "")
foreach(candidate ${Python_EXECUTABLE} ${CMAKE_SOURCE_DIR}/.venv/bin/python $ENV{VIRTUAL_ENV}/bin/python)
  if(EXISTS ${candidate} AND QV_PYARROW_PYTHON STREQUAL "")
    set(QV_PYARROW_PYTHON ${candidate})
  endif()
endforeach()
if(QV_PYARROW_PYTHON STREQUAL "")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(QV_PYARROW_PYTHON ${Python3_EXECUTABLE})
endif()
execute_process(
  COMMAND ${QV_PYARROW_PYTHON} -c "import pyarrow as pa; print(pa.get_include()); print(pa.get_library_dirs()[0])"
  OUTPUT_VARIABLE QV_PYARROW_OUT OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE QV_PYARROW_RC)
if(NOT QV_PYARROW_RC EQUAL 0)
  message(FATAL_ERROR "pyarrow is needed for the Parquet export (${QV_PYARROW_PYTHON} cannot import it; "
                      "install requirements.txt into .venv)")
endif()
string(REPLACE "\n" ";" QV_PYARROW_OUT "${QV_PYARROW_OUT}")
list(GET QV_PYARROW_OUT 0 QV_PYARROW_INCLUDE)
list(GET QV_PYARROW_OUT 1 QV_PYARROW_LIBDIR)
# The wheel ships only versioned names (libarrow.so.2600): link those files directly.
file(GLOB QV_ARROW_LIB ${QV_PYARROW_LIBDIR}/libarrow.so.[0-9]*)
file(GLOB QV_PARQUET_LIB ${QV_PYARROW_LIBDIR}/libparquet.so.[0-9]*)
list(SORT QV_ARROW_LIB)
list(SORT QV_PARQUET_LIB)
list(GET QV_ARROW_LIB 0 QV_ARROW_LIB)
list(GET QV_PARQUET_LIB 0 QV_PARQUET_LIB)
set_source_files_properties(${QV_PARQUET_UNIT} ${CMAKE_SOURCE_DIR}/tests/cpp/test_backup_column_cache.cpp
                            ${CMAKE_SOURCE_DIR}/tests/cpp/test_factor_store_v5.cpp
                            PROPERTIES INCLUDE_DIRECTORIES ${QV_PYARROW_INCLUDE})
target_link_libraries(quelvan_core PUBLIC ${QV_PARQUET_LIB} ${QV_ARROW_LIB})
# Installed binaries find them beside the module (site-packages/pyarrow) and only there: the build's pyarrow may
# live in pip's temporary build environment, a directory that is gone (or someone else's) after the install.
# Binaries in the build tree (C++ tests) use the build's copy.
list(APPEND CMAKE_BUILD_RPATH ${QV_PYARROW_LIBDIR})
list(APPEND CMAKE_INSTALL_RPATH "$ORIGIN/pyarrow")

# The module's own Parquet reads and writes: a companion library beside the module, loaded on the
# first Parquet call (Arrow starts threads when it is loaded, and importing must start none).
add_library(quelvan_parquet MODULE ${CMAKE_SOURCE_DIR}/src/parquet_io/arrow/arrow_parquet_io.cpp)
target_include_directories(quelvan_parquet PRIVATE ${CMAKE_SOURCE_DIR}/src ${QV_PYARROW_INCLUDE})
target_link_libraries(quelvan_parquet PRIVATE ${QV_PARQUET_LIB} ${QV_ARROW_LIB})
set_target_properties(quelvan_parquet PROPERTIES PREFIX "lib" OUTPUT_NAME "quelvan_parquet"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} CXX_VISIBILITY_PRESET hidden
                      BUILD_RPATH "${QV_PYARROW_LIBDIR}" INSTALL_RPATH "$ORIGIN/pyarrow")
target_link_libraries(quelvan_core PUBLIC ${CMAKE_DL_LIBS})
if(QUELVAN_BUILD_MODULE)
  install(TARGETS quelvan_parquet LIBRARY DESTINATION .)
endif()
