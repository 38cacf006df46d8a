export function App() { return <div>Quorvane Host</div>; }
