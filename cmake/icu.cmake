# Unicode case mapping and character properties for the sentence-similarity functions (src/text).
find_package(ICU REQUIRED COMPONENTS uc)
target_link_libraries(quelvan_core PUBLIC ICU::uc)
