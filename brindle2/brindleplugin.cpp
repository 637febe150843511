// The decoder plug-in; its parts arrive with the plug-in's own work.
extern "C" const char *brindle2PluginName() { return "brindle2"; }
