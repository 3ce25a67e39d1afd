# Warnings every target is held to.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
