#include <cstdio>

#include "app/app_info.hpp"
#include "tazucore.hpp"

int main() {
    std::printf("%s %s: the workbench window is not built yet; the conversion library and its tests are.\n",
                tazu::product_name(), tazu::version());
    return 0;
}
