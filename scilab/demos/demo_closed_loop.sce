// Demo: a closed loop on a remote board. A reference signal, an integral controller, MORVA_AO
// writing the controller's output to analog output 0 and MORVA_AI reading analog input 0, which
// the simulated board (morva --simulate) wires to that output. Runs 4 s in real time, at 50 steps
// per second, and prints the step period it measured; the reference and the measured value stay
// in the variable "loop" and are plotted when Scilab has graphics. Headless:
//   morva --simulate &
//   MORVA_HOST=127.0.0.1 scilab-cli -nb -nwni -quit -f demo_closed_loop.sce
// MORVA_HOST is the server's host, optionally with ":port" (default 127.0.0.1, port 3490).

exec(get_absolute_file_path("demo_closed_loop.sce") + "loader.sce", -1);

demo_host = getenv("MORVA_HOST", "127.0.0.1");
demo_period = 0.02;
demo_steps = 200;

scs_m = scicos_diagram();
scs_m.props.tf = demo_period * demo_steps;
scs_m.props.tol(5) = 1;  // real-time scaling: one simulated second per second of wall time

clk = SampleCLK("define");
clk.graphics.exprs = [string(demo_period); "0"];
clk.model.rpar = [demo_period; 0];

// Reference: 3 V at 0.5 Hz.
ref = GENSIN_f("define");
ref.graphics.exprs = ["3"; string(2 * %pi * 0.5); "0"];
ref.model.rpar = [3; 2 * %pi * 0.5; 0];

err = SUMMATION("define");  // reference - measured
err.graphics.exprs = ["1"; "[1;-1]"; "0"];

// Integral controller u(k) = u(k-1) + 0.8 e(k): 0.8 z / (z - 1).
ctl = DLR("define");
ctl.graphics.exprs = ["0.8*z"; "z-1"];

ao = MORVA_AO("define");
ao.graphics.exprs = [demo_host; "0"; "1"; "0"; "0"];
ai = MORVA_AI("define");
ai.graphics.exprs = [demo_host; "0"; "0"; "0"; "0"];

mux = MUX("define");
mux.graphics.exprs = "2";
sink = TOWS_c("define");
sink.graphics.exprs = [string(demo_steps); "loop"; "1"];

scs_m.objs(1) = clk;
scs_m.objs(2) = ref;
scs_m.objs(3) = err;
scs_m.objs(4) = ctl;
scs_m.objs(5) = ao;
scs_m.objs(6) = ai;
scs_m.objs(7) = mux;
scs_m.objs(8) = sink;
function l = demo_link(from, to)
    l = scicos_link(xx=[0; 0], yy=[0; 0], ct=[1, 1], from=[from, 0], to=[to, 1]);
endfunction
function l = demo_event(to)
    l = scicos_link(xx=[0; 0], yy=[0; 0], ct=[5, -1], from=[1, 1, 0], to=[to, 1, 1]);
endfunction
scs_m.objs($ + 1) = demo_event(4);
scs_m.objs($ + 1) = demo_event(5);
scs_m.objs($ + 1) = demo_event(6);
scs_m.objs($ + 1) = demo_event(8);
scs_m.objs($ + 1) = demo_link([2, 1], [3, 1]);  // reference -> error
scs_m.objs($ + 1) = demo_link([6, 1], [3, 2]);  // measured -> error
scs_m.objs($ + 1) = demo_link([3, 1], [4, 1]);  // error -> controller
scs_m.objs($ + 1) = demo_link([4, 1], [5, 1]);  // controller -> analog output 0
scs_m.objs($ + 1) = demo_link([2, 1], [7, 1]);  // reference -> record
scs_m.objs($ + 1) = demo_link([6, 1], [7, 2]);  // measured -> record
scs_m.objs($ + 1) = demo_link([7, 1], [8, 1]);

morva_write(demo_host, 1, 0, 0, 0);  // start from 0 V
demo_clock = clock();
scicos_simulate(scs_m, list(), "nw");
// Wall time of the whole simulation, its start (the diagram's compilation) included, so that the
// figure can only err on the slow side.
demo_step_period = etime(clock(), demo_clock) / demo_steps;

demo_t = loop.time;
demo_r = loop.values(:, 1);
demo_y = loop.values(:, 2);
// The measured value lags the reference by one step (written, then read at the next step), so
// the error is taken against the previous step's reference, after the first half second.
demo_settled = find(demo_t >= 0.5);
demo_err = max(abs(demo_y(demo_settled) - demo_r(demo_settled - 1)));
mprintf("closed loop: %d steps, max tracking error after 0.5 s: %.4f V\n", size(demo_t, "*"), ..
        demo_err);
mprintf("measured step period: %.1f ms (%.1f ms asked; the simulation''s start included)\n", ..
        1000 * demo_step_period, 1000 * demo_period);
if getscilabmode() <> "NWNI" then
    scf();
    plot2d(demo_t, [demo_r, demo_y], style=[2, 5]);
    legend(["reference"; "measured (analog input 0)"]);
    xtitle("Closed loop through the morva server", "t [s]", "V");
end
