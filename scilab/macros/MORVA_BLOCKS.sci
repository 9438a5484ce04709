// Scicos interface functions of the block family MORVA_AI, MORVA_AO, MORVA_DI and MORVA_DO
// (libmorva_blocks), and the "Remote DAQ" palette.

// What each kind of block asks for, its defaults and its computational function.
function k = morva_block_kind(gui)
    k = struct();
    k.gui = gui;
    k.sim = convstr(gui, "l");
    select gui
    case "MORVA_AI" then
        k.title = "Remote analog input (morva server): volts";
        k.what = "Channels"; k.subdev = "0"; k.hasRange = %t; k.isInput = %t;
    case "MORVA_AO" then
        k.title = "Remote analog output (morva server): writes its input, in volts, every step";
        k.what = "Channels"; k.subdev = "1"; k.hasRange = %t; k.isInput = %f;
    case "MORVA_DI" then
        k.title = "Remote digital input lines (morva server): 0 or 1";
        k.what = "Lines"; k.subdev = "2"; k.hasRange = %f; k.isInput = %t;
    case "MORVA_DO" then
        k.title = "Remote digital output lines (morva server): 1 for an input above 0.5, else 0";
        k.what = "Lines"; k.subdev = "2"; k.hasRange = %f; k.isInput = %f;
    else
        error("morva: unknown block " + gui);
    end
endfunction

// Checks the dialog's values and packs them: device, subdevice, range, the number of channels,
// the channels, the host's length and its characters. Returns [] and an error text otherwise.
function [ipar, err] = morva_block_ipar(host, dev, subdev, chans, rng, what)
    ipar = [];
    err = "";
    if host == "" | length(host) > 255 | grep(host, ["/", " "]) <> [] then
        err = "Server host: a host name or address, optionally followed by :port, is expected";
        return
    end
    codes = ascii(host);
    if or(codes < 33 | codes > 126) then
        err = "Server host: plain ASCII characters only";
        return
    end
    names = ["Device"; "Subdevice"; "Range"];
    vals = list(dev, subdev, rng);
    for k = 1:3
        v = vals(k);
        if type(v) <> 1 | size(v, "*") <> 1 | ~isreal(v) then
            err = names(k) + ": one non-negative whole number is expected";
            return
        end
        if v < 0 | v <> floor(v) | v > 2^31 - 1 then
            err = names(k) + ": one non-negative whole number is expected";
            return
        end
    end
    if type(chans) <> 1 | size(chans, "*") < 1 | size(chans, "*") > 32 | ~isreal(chans) then
        err = what + ": 1 to 32 non-negative whole numbers are expected";
        return
    end
    if or(chans < 0 | chans <> floor(chans) | chans > 2^31 - 1) then
        err = what + ": 1 to 32 non-negative whole numbers are expected";
        return
    end
    ipar = [dev; subdev; rng; size(chans, "*"); chans(:); length(host); codes(:)];
endfunction

// The text the block shows: its kind, host and channels.
function s = morva_block_style(gui, host, chans)
    s = msprintf("blockWithLabel;verticalLabelPosition=middle;displayedLabel=%s<BR>%s<BR>%s %s", ..
                 part(gui, 7:8), host, "ch", strcat(string(chans(:)'), ","));
endfunction

function [x, y, typ] = morva_block_job(job, arg1, gui)
    x = [];
    y = [];
    typ = [];
    k = morva_block_kind(gui);
    select job
    case "set" then
        x = arg1;
        graphics = arg1.graphics;
        exprs = graphics.exprs;
        model = arg1.model;
        refused = "";
        labels = ["Server host (name or address, :port optional)"; "Device"; "Subdevice"; ..
                  k.what + " (one or several, e.g. [0 1 2])"];
        types = list("str", -1, "vec", 1, "vec", 1, "vec", -1);
        if k.hasRange then
            labels = [labels; "Range"];
            types($ + 1) = "vec";
            types($ + 1) = 1;
        end
        while %t do
            if k.hasRange then
                [ok, host, dev, subdev, chans, rng, exprs] = scicos_getvalue(k.title, labels, ..
                                                                            types, exprs);
            else
                [ok, host, dev, subdev, chans, exprs] = scicos_getvalue(k.title, labels, ..
                                                                       types, exprs);
                rng = 0;
            end
            if ~ok then
                break
            end
            [ipar, err] = morva_block_ipar(host, dev, subdev, chans, rng, k.what);
            if err <> "" then
                refused = gui + ": " + err;
                message(refused);
            else
                refused = "";
                n = size(chans, "*");
                if k.isInput then
                    [model, graphics, ok] = check_io(model, graphics, [], n, 1, []);
                else
                    [model, graphics, ok] = check_io(model, graphics, n, [], 1, []);
                end
                model.ipar = ipar;
                graphics.exprs = exprs;
                graphics.style = morva_block_style(gui, host, chans);
                x.graphics = graphics;
                x.model = model;
                break
            end
        end
        // Without dialogs (a diagram simulated by script) there is no second chance: keeping
        // the previous parameters would read or write another channel without a word.
        if ~ok & refused <> "" then
            error(refused);
        end
    case "define" then
        exprs = ["127.0.0.1"; "0"; k.subdev; "0"];
        if k.hasRange then
            exprs = [exprs; "0"];
        end
        model = scicos_model();
        model.sim = list(k.sim, 4);
        if k.isInput then
            model.in = [];
            model.out = 1;
            model.out2 = 1;
            model.outtyp = 1;
            model.dep_ut = [%f %f];
        else
            model.in = 1;
            model.in2 = 1;
            model.intyp = 1;
            model.out = [];
            // Written after its input is computed in the same step.
            model.dep_ut = [%t %f];
        end
        model.evtin = 1;
        model.ipar = morva_block_ipar("127.0.0.1", 0, evstr(k.subdev), 0, 0, k.what);
        model.blocktype = "d";
        x = standard_define([3 2], model, exprs, []);
        x.gui = gui;
        x.graphics.style = morva_block_style(gui, "127.0.0.1", 0);
    end
endfunction

// Remote analog input: one output per channel, in volts (the range's unit).
function [x, y, typ] = MORVA_AI(job, arg1, arg2)
    if argn(2) < 2 then
        arg1 = [];
    end
    [x, y, typ] = morva_block_job(job, arg1, "MORVA_AI");
endfunction

// Remote analog output: writes its input (one value per channel) every step.
function [x, y, typ] = MORVA_AO(job, arg1, arg2)
    if argn(2) < 2 then
        arg1 = [];
    end
    [x, y, typ] = morva_block_job(job, arg1, "MORVA_AO");
endfunction

// Remote digital input lines: 0 or 1 per line.
function [x, y, typ] = MORVA_DI(job, arg1, arg2)
    if argn(2) < 2 then
        arg1 = [];
    end
    [x, y, typ] = morva_block_job(job, arg1, "MORVA_DI");
endfunction

// Remote digital output lines: 1 for an input above 0.5, else 0.
function [x, y, typ] = MORVA_DO(job, arg1, arg2)
    if argn(2) < 2 then
        arg1 = [];
    end
    [x, y, typ] = morva_block_job(job, arg1, "MORVA_DO");
endfunction

// The "Remote DAQ" palette: the four blocks of the family and COMEDI_NET_AN_IN, with the icons
// of icon_dir.
function pal = morva_palette(icon_dir)
    pal = xcosPal("Remote DAQ");
    for b = ["MORVA_AI", "MORVA_AO", "MORVA_DI", "MORVA_DO", "COMEDI_NET_AN_IN"]
        icon = icon_dir + "/" + b + ".png";
        pal = xcosPalAddBlock(pal, b, icon, "blockWithLabel;displayedLabel=" + b);
    end
endfunction
