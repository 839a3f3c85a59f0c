#include "link_support.h"

#include <stdlib.h>

#include "kosp/runtime/runtime_support.h"

namespace kosp::test {

void useNameFiles(const std::string& dir, const std::string& servers, const std::string& fecs)
{
    setenv("KOSP_STANDALONE", "TRUE", 1);
    setenv("KOSP_HOME", dir.c_str(), 1);
    setenv("KOSP_CACHE", dir.c_str(), 1);
    writeFile(dir + "/eqpdbase.csv", "NAME,FEC_NAME,EQP_MODULE,CONTEXT\n" + servers);
    writeFile(dir + "/fecaddr.csv", "FEC_NAME,IP_ADDR,PORT_OFFSET\n" + fecs);
}

void dropNameFiles()
{
    unsetenv("KOSP_STANDALONE");
    unsetenv("KOSP_HOME");
    unsetenv("KOSP_CACHE");
}

} // namespace kosp::test
