// Demo: a diagram with a sample clock, the remote analog input block reading the sine channel
// (subdevice 0, channel 2, range 0) of a morva server, and a "to workspace" sink; runs two
// seconds in real time and prints the samples, which stay in the variable "sine".
//
// Start the server first, e.g. "morva --simulate", then run
//   MORVA_HOST=127.0.0.1 scilab-cli -nb -nwni -quit -f demo_sine.sce
// MORVA_HOST is the server's host, optionally with ":port" (default 127.0.0.1, port 3490).

exec(get_absolute_file_path("demo_sine.sce") + "loader.sce", -1);

// The block's progress lines are for its own diagnostics: silenced here unless QUESTA_QUIET says
// otherwise (QUESTA_QUIET=0 shows them), and put back as they were at the end.
demo_quiet = getenv("QUESTA_QUIET", "");
if demo_quiet == "" then
    setenv("QUESTA_QUIET", "1");
end

demo_host = getenv("MORVA_HOST", "127.0.0.1");
demo_period = 0.05;

scs_m = scicos_diagram();
scs_m.props.tf = 2;
scs_m.props.tol(5) = 1;  // real-time scaling: the sine on the server follows the wall clock

clk = SampleCLK("define");
clk.graphics.exprs = [string(demo_period); "0"];
clk.model.rpar = [demo_period; 0];

inp = COMEDI_NET_AN_IN("define");
inp.graphics.exprs = [demo_host; "0"; "0"; "2"; "0"];

sink = TOWS_c("define");
sink.graphics.exprs = ["1000"; "sine"; "1"];

scs_m.objs(1) = clk;
scs_m.objs(2) = inp;
scs_m.objs(3) = sink;
scs_m.objs(4) = scicos_link(xx=[0; 0], yy=[0; 0], ct=[5, -1], from=[1, 1, 0], to=[2, 1, 1]);
scs_m.objs(5) = scicos_link(xx=[0; 0], yy=[0; 0], ct=[1, 1], from=[2, 1, 0], to=[3, 1, 1]);

try
    scicos_simulate(scs_m, list(), "nw");
catch
    setenv("QUESTA_QUIET", demo_quiet);
    error(lasterror());
end
setenv("QUESTA_QUIET", demo_quiet);

mprintf("\n%8s  %10s\n", "t [s]", "value");
for k = 1:size(sine.values, "*")
    mprintf("%8.3f  %10.4f\n", sine.time(k), sine.values(k));
end
